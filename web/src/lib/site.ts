// The product web site; a build can name another with VITE_ZORV_SITE.
export const SITE_URL: string = (import.meta.env.VITE_ZORV_SITE as string | undefined) ?? "https://zorv.app";
