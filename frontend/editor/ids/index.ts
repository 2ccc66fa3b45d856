export { cyrb53 } from './cyrb53';
export * from './blockIds';
