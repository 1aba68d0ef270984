// The mock core's pending additions, for the file-information window in a plain browser. A
// browser test shapes the probe answer through `__zorvMockProbe` (keys laid over the default)
// and the folder checks through `__zorvMockFolders` (path → answer).
type Args = Record<string, unknown>;

export function pendingCommands(
  hooks: Record<string, unknown>,
  add: (url: string) => number,
): Record<string, (a: Args) => unknown> {
  hooks.__zorvMockProbe ??= {};
  hooks.__zorvMockFolders ??= {};
  hooks.__zorvMockSizes ??= {};
  const address = "https://example.com/files/archive.zip";
  return {
    get_pending: (a) => ({
      id: a.id,
      url: address,
      referer: null,
      fileName: null,
      size: null,
      mime: null,
      source: "manual",
      pageUrl: null,
      pageTitle: null,
      kind: null,
      hasCookies: false,
      refreshTarget: null,
    }),
    probe_pending: () => ({
      url: address,
      finalUrl: address,
      fileName: "archive.zip",
      size: 5 << 20,
      resumable: true,
      mime: "application/zip",
      kind: "http",
      category: "compressed",
      saveDir: "/home/user/Downloads/Compressed",
      media: null,
      duplicateOf: null,
      fileExists: false,
      warning: null,
      needsTool: null,
      ...(hooks.__zorvMockProbe as Args),
    }),
    // A server that says the length of a guide and of a trailer, and of nothing else but the
    // addresses `__zorvMockSizes` names.
    probe_url: (a) => {
      const url = String((a.req as Args | undefined)?.url ?? "");
      const told = (hooks.__zorvMockSizes as Record<string, number>)[url];
      const size =
        typeof told === "number" ? told : url.endsWith(".pdf") ? 2 << 20 : url.endsWith(".mp4") ? 300 << 20 : null;
      return {
        url,
        finalUrl: url,
        fileName: url.split("/").pop() ?? "download",
        size,
        resumable: size !== null,
        mime: null,
        kind: "http",
        category: "general",
        saveDir: "/home/user/Downloads",
        media: null,
        duplicateOf: null,
        fileExists: false,
        warning: null,
        warningCode: null,
        warningArgs: null,
        needsTool: null,
      };
    },
    confirm_pending: (a) => add(String((a.req as Args | undefined)?.url ?? address)),
    cancel_pending: () => null,
    check_folder: (a) =>
      (hooks.__zorvMockFolders as Record<string, unknown>)[String(a.path)] ?? { problem: null, error: null },
  };
}
