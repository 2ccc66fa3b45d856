// Mentions and references: the `mentionCommand` extension, the reference
// views and the plain rules behind them (the phone layout reuses these).
export { mentionExtension, MentionCommand, chooseMentionItem, mentionPluginKey, type MentionOptions, type MentionSession } from './extension';
export { referenceViews, type ReferenceViewDeps } from './views';
export { refCaches, RefCaches, type PreviewData, type PinInfo } from './caches';
export { previewController, PreviewController } from './preview';
export * from './items';
export * from './previewRules';
