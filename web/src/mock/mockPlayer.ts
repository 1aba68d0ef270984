// The mock core's player, for the player and ready-to-play pages in a plain browser. With
// `__ZORV_MOCK__.media` the list gains three media downloads: a growing WAV (plays directly once
// its made-up scheme address fails, as on Linux), a finished MKV (needs a remux, which the mock
// cannot run) and a running HLS stream that is still preparing. A browser test may lay keys over
// an answer through `__zorvMockPlayInfo`, `__zorvMockPlayProbe` and `__zorvMockPlayStatus`, give
// remux runs an output through `__zorvMockRemuxBase` (the run's number is appended; without it a
// run fails as without ffmpeg) and subtitle cues through `__zorvMockCues`.
import type { MediaProbe, PlayInfo, PlayStatus, SubtitleCue, Track } from "../player/records";
import type { DownloadInfo } from "../types";

type Args = Record<string, unknown>;

export const MEDIA_IDS = { wav: 40, mkv: 41, stream: 42 } as const;

export function mediaRows(
  row: (id: number, url: string, patch?: Partial<DownloadInfo>) => DownloadInfo,
): DownloadInfo[] {
  return [
    row(MEDIA_IDS.wav, "https://example.com/talks/Evening.Lecture.2024.wav", {
      status: "downloading",
      size: 1_440_044,
      downloaded: 576_100,
      speed: 65_536,
      resumable: false,
      mime: "audio/wav",
    }),
    row(MEDIA_IDS.mkv, "https://example.com/shows/Some.Show.S01E02.1080p.WEB-DL.mkv", {
      status: "completed",
      size: 734_003_200,
      downloaded: 734_003_200,
      completedAt: Date.now(),
    }),
    row(MEDIA_IDS.stream, "https://example.com/live/master.m3u8", {
      status: "downloading",
      kind: "hls",
      fileName: "Stream.mp4",
    }),
  ];
}

// 90 s of a quiet 440 Hz tone, 8 kHz, 16-bit mono: something every browser plays.
let toneUrl: string | null = null;
function tone(): string {
  if (toneUrl) return toneUrl;
  const rate = 8000;
  const samples = rate * 90;
  const bytes = new DataView(new ArrayBuffer(44 + samples * 2));
  const text = (at: number, s: string) => [...s].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  bytes.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVEfmt ");
  bytes.setUint32(16, 16, true);
  bytes.setUint16(20, 1, true);
  bytes.setUint16(22, 1, true);
  bytes.setUint32(24, rate, true);
  bytes.setUint32(28, rate * 2, true);
  bytes.setUint16(32, 2, true);
  bytes.setUint16(34, 16, true);
  text(36, "data");
  bytes.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i += 1)
    bytes.setInt16(44 + i * 2, Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 2000), true);
  toneUrl = URL.createObjectURL(new Blob([bytes.buffer], { type: "audio/wav" }));
  return toneUrl;
}

function mockTrack(index: number, extra: Partial<Track>): Track {
  return {
    index,
    codec: "aac",
    codecString: "mp4a.40.2",
    channels: 2,
    language: null,
    title: null,
    default: false,
    hdr: null,
    text: false,
    forced: false,
    sdh: false,
    commentary: false,
    described: false,
    ...extra,
  };
}

function encoded(name: string): string {
  return [...new TextEncoder().encode(name)]
    .map((b) =>
      /[A-Za-z0-9]/.test(String.fromCharCode(b))
        ? String.fromCharCode(b)
        : `%${b.toString(16).toUpperCase().padStart(2, "0")}`,
    )
    .join("");
}

export function playerCommands(
  hooks: Record<string, unknown>,
  downloads: Map<number, DownloadInfo>,
): Record<string, (a: Args) => unknown> {
  hooks.__zorvMockPlayInfo ??= {};
  hooks.__zorvMockPlayProbe ??= {};
  hooks.__zorvMockPlayStatus ??= {};
  const find = (a: Args) => {
    const r = downloads.get(Number(a.id));
    if (!r) throw "no such download";
    return r;
  };
  let runs = 0;
  const loopback = "http://127.0.0.1:9/0123456789abcdef0123456789abcdef0123456789abcdef";
  return {
    play_info: (a): PlayInfo => {
      const r = find(a);
      const route = r.kind === "hls" ? "hls/master.m3u8" : `file/${encoded(r.fileName)}`;
      const preparing = r.kind === "hls";
      const playable = /\.wav$/i.test(r.fileName) ? tone() : `${loopback}/${r.id}/${route}`;
      const given = hooks.__zorvMockPlayInfo as Partial<PlayInfo>;
      // Separate tracks: the tone twice, each behind a scheme address that fails first.
      if (given.mode === "tracks") {
        return {
          mode: "tracks",
          name: r.fileName,
          audioOnly: false,
          video: [`zazidode://localhost/${r.id}/track/video`, tone()],
          audio: [`zazidode://localhost/${r.id}/track/audio`, tone()],
          external: `${loopback}/${r.id}/track/video`,
          externalAudio: `${loopback}/${r.id}/track/audio`,
          ...given,
        };
      }
      return {
        mode: preparing ? "preparing" : "file",
        name: r.fileName,
        audioOnly: (r.mime ?? "").startsWith("audio/"),
        video: preparing ? [] : [`zazidode://localhost/${r.id}/${route}`, playable],
        audio: [],
        external: preparing ? null : `${loopback}/${r.id}/${route}`,
        externalAudio: null,
        ...given,
      };
    },
    play_status: (a): PlayStatus => {
      const r = find(a);
      const done = r.size ? Math.min(1, r.downloaded / r.size) : 0;
      return {
        status: r.status,
        downloaded: r.downloaded,
        size: r.size,
        speed: r.speed,
        eta: r.eta,
        stage: r.stage,
        ranges: done > 0 ? [[0, done]] : [],
        canSeekAhead: r.resumable === true,
        error: r.status === "failed" ? r.error : null,
        ...(hooks.__zorvMockPlayStatus as Partial<PlayStatus>),
      };
    },
    play_probe: (a): MediaProbe => {
      const r = find(a);
      const base: MediaProbe = /\.wav$/i.test(r.fileName)
        ? {
            duration: 90,
            video: null,
            audio: [mockTrack(0, { codec: "pcm_s16le", codecString: null, channels: 1, default: true })],
            subtitles: [],
            canEncodeVideo: false,
          }
        : {
            duration: 1420,
            video: mockTrack(0, {
              codec: "hevc",
              codecString: "hvc1.2.4.L120.B0",
              channels: null,
              hdr: "HDR10",
              default: true,
            }),
            audio: [
              mockTrack(1, { codec: "eac3", codecString: "ec-3", channels: 6, language: "eng", default: true }),
              mockTrack(2, { codec: "aac", channels: 2, language: "ger", title: "Deutsch" }),
              mockTrack(3, {
                codec: "aac",
                channels: 2,
                language: "eng",
                title: "Director's commentary",
                commentary: true,
              }),
            ],
            subtitles: [
              mockTrack(4, { codec: "subrip", codecString: null, channels: null, language: "eng", text: true }),
              mockTrack(5, {
                codec: "subrip",
                codecString: null,
                channels: null,
                language: "eng",
                title: "English SDH",
                text: true,
              }),
              mockTrack(6, {
                codec: "subrip",
                codecString: null,
                channels: null,
                language: "spa",
                title: "Latino",
                text: true,
              }),
              mockTrack(7, {
                codec: "hdmv_pgs_subtitle",
                codecString: null,
                channels: null,
                language: "fre",
                text: false,
              }),
            ],
            canEncodeVideo: true,
          };
      return { ...base, ...(hooks.__zorvMockPlayProbe as Partial<MediaProbe>) };
    },
    play_remux: (a) => {
      find(a);
      const base = hooks.__zorvMockRemuxBase as string | undefined;
      if (!base) throw "ffmpeg was not found";
      runs += 1;
      return { run: runs, urls: [`zazidode://localhost/${String(a.id)}/remux/${runs}`, `${base}${runs}`] };
    },
    play_subtitles: (a) => {
      const from = Number(a.from ?? 0);
      const cues = (hooks.__zorvMockCues as SubtitleCue[] | undefined) ?? [];
      return from === 0 ? { cues, next: 1 } : { cues: [], next: from };
    },
    play_with: (a) => {
      find(a);
      return null;
    },
    media_players: () => [
      { name: "VLC", path: "/usr/bin/vlc" },
      { name: "mpv", path: "/usr/bin/mpv" },
    ],
  };
}
