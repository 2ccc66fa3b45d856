interface ImportMetaEnv {
  // The hosted relay's https base URL, set when the page is built.
  readonly VITE_QUORVEL_HOSTED_RELAY?: string;
}
