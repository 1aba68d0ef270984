import type { DownloadInfo } from "../types";

/** A list row with plain defaults, for tests. */
export function makeRow(id: number, patch: Partial<DownloadInfo> = {}): DownloadInfo {
  return {
    id,
    url: `https://example.com/f${id}.bin`,
    finalUrl: null,
    fileName: `f${id}.bin`,
    saveDir: "/dl",
    savePath: `/dl/f${id}.bin`,
    size: 1000,
    downloaded: 0,
    status: "stopped",
    error: null,
    speed: 0,
    eta: null,
    resumable: true,
    connections: 0,
    maxConnections: 8,
    category: "general",
    queueId: null,
    description: "",
    referer: null,
    kind: "http",
    mime: null,
    addedAt: 0,
    lastTryAt: null,
    completedAt: null,
    speedLimit: null,
    stage: null,
    nextTryAt: null,
    errorCode: null,
    errorArgs: null,
    ...patch,
  };
}
