// Addresses a build may set: the product web site and the extension's store pages.
const env = import.meta.env as Record<string, string | undefined>;

export const SITE_URL: string = env.VITE_ZORV_SITE ?? "https://zorv.app";
export const PRIVACY_URL = `${SITE_URL}/privacy`;
// A store button shows only when the build names a published listing: the extension is loaded
// from its folder (Chromium) or its package (Firefox) otherwise.
export const CHROME_STORE_URL: string = env.VITE_ZORV_CHROME_STORE ?? "";
export const FIREFOX_STORE_URL: string = env.VITE_ZORV_FIREFOX_STORE ?? "";
