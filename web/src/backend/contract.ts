// Every command the pages send and every event they hear, with what each takes and answers. The
// bindings, the mock core and the components all go through these two tables, so a command's
// name, arguments or answer is written down once and checked by the compiler everywhere else.
import type { CoreCommands, CoreEvents } from "../contract/commands";
import type {
  AppInfo,
  DownloadDetail,
  DownloadInfo,
  DownloadsChanged,
  FolderCheck,
  GrabberProject,
  GrabberState,
  ImportListAnswer,
  ImportResult,
  IntegrationStatus,
  LinkClash,
  MediaPlayerRow,
  MediaProbe,
  MenuAction,
  OrphanPart,
  PendingAdd,
  PendingLinks,
  PlayInfo,
  PlayStatus,
  Queue,
  RemuxStart,
  ServiceLock,
  Settings,
  Subtitles,
  Toast,
  ToolProgress,
  ToolStatus,
  UpdateInfo,
  UpdateProgress,
  WakeTimerRefused,
  WakeTimerState,
  WhenDoneCountdown,
  ZipListing,
} from "../contract/records";
import type { BatchRequest, DownloadPatch, NewDownload, NewLinks, ProbeAsk, Probed, RemuxRequest } from "./records";

export type { AppInfo, ImportResult };

type None = Record<string, never>;
type Id = { id: number };
type Ids = { ids: number[] };

/** Per command: [its arguments, its answer]. Commands without arguments take `None`. */
export interface Commands {
  add_download: [{ req: NewDownload }, number];
  add_links: [{ req: NewLinks }, number[]];
  app_info: [None, AppInfo];
  batch_expand: [{ req: BatchRequest }, string[]];
  cancel_pending: [Id, null];
  cancel_pending_links: [Id, null];
  cancel_update: [None, boolean];
  cancel_when_done: [None, null];
  check_folder: [{ path: string }, FolderCheck];
  check_links: [{ req: NewLinks }, LinkClash[]];
  check_for_update: [None, UpdateInfo | null];
  check_service_status: [None, ServiceLock];
  close_window: [{ label: string }, null];
  confirm_pending: [{ id: number; req: NewDownload }, number];
  create_queue: [{ name: string }, Queue];
  delete_completed: [None, number];
  delete_downloads: [{ ids: number[]; deleteFiles: boolean }, null];
  delete_orphan_parts: [{ paths: string[] }, number];
  delete_queue: [{ id: string }, null];
  export_list: [{ path: string; format: string; ids: number[] }, number];
  export_settings: [{ path: string }, null];
  find_orphan_parts: [None, OrphanPart[]];
  get_download: [Id, DownloadDetail];
  get_pending: [Id, PendingAdd];
  get_pending_links: [Id, PendingLinks];
  get_settings: [None, Settings];
  grabber_load_project: [{ path: string }, GrabberProject];
  grabber_save_project: [{ path: string; project: Partial<GrabberProject> }, string];
  grabber_start: [{ project: Partial<GrabberProject> }, number];
  grabber_state: [Id, GrabberState];
  grabber_stop: [Id, null];
  import_dropped_files: [Uint8Array, ImportResult];
  import_link_files: [{ paths: string[] }, ImportResult];
  import_list: [{ path: string }, ImportListAnswer];
  import_settings: [{ path: string }, Settings];
  install_in_firefox: [None, null];
  install_integration: [None, IntegrationStatus];
  install_tool: [None, ToolStatus];
  install_update: [None, null];
  integration_status: [None, IntegrationStatus];
  list_downloads: [None, DownloadInfo[]];
  list_queues: [None, Queue[]];
  media_players: [None, MediaPlayerRow[]];
  move_download: [{ id: number; newPath: string }, DownloadInfo];
  move_in_queue: [{ queueId: string; ids: number[]; direction: "top" | "up" | "down" | "bottom" }, null];
  new_pending_from_url: [{ url: string; extra?: unknown }, number];
  new_pending_links: [{ urls: string[]; source: string; sizes?: (number | null)[] }, number];
  open_extension_folder: [None, null];
  open_file: [Id, null];
  open_folder: [Id, null];
  open_window: [{ kind: string; id: number | null }, null];
  open_with: [{ id: number; appPath: string }, null];
  patch_settings: [{ patch: Partial<Settings> }, Settings];
  pause_downloads: [Ids, null];
  pending_update: [None, UpdateInfo | null];
  play_download: [Id, null];
  play_info: [Id, PlayInfo];
  play_probe: [Id, MediaProbe];
  play_remux: [{ id: number; request: Partial<RemuxRequest> }, RemuxStart];
  play_status: [Id, PlayStatus];
  play_subtitles: [{ id: number; run: number; stream: number; from: number }, Subtitles];
  play_with: [{ id: number; appPath: string }, null];
  play_sound: [{ kind: string; file?: string }, null];
  probe_pending: [Id, Probed];
  probe_url: [{ req: ProbeAsk }, Probed];
  quit_app: [{ confirmed?: boolean }, null];
  read_clipboard_text: [None, string];
  redownload: [Id, null];
  refresh_address: [Id, null];
  release_main_window: [None, null];
  main_question: [{ open: boolean }, null];
  reset_settings: [None, Settings];
  resume_all: [None, null];
  save_settings: [{ settings: Settings }, Settings];
  selftest_eval: [{ label: string; js: string }, null];
  selftest_plant_orphan: [{ name: string }, string];
  selftest_report: [{ report: object }, string];
  service_lock: [None, ServiceLock];
  set_queue: [{ ids: number[]; queueId: string | null }, null];
  set_ui_language: [{ code: string }, null];
  start_downloads: [Ids, null];
  start_queue: [{ id: string }, null];
  stop_all: [None, null];
  stop_queue: [{ id: string }, null];
  tool_status: [None, ToolStatus];
  update_download: [{ id: number; patch: DownloadPatch }, DownloadInfo];
  update_queue: [{ queue: Queue }, Queue];
  update_tool: [None, ToolStatus];
  wake_timer_state: [None, WakeTimerState];
  zip_preview: [Id, ZipListing];
}

// The core's command table (contract/commands.ts, written by the core's tests) holds this table to
// the same names, and each command's arguments to the members of the core's argument record: the
// page sends every member the core requires, with the kind it reads, and no member the core does
// not read. A command that disagrees is named in the type error below.
type CoreArgs<C extends keyof CoreCommands> = CoreCommands[C]["members"];
type ArgsAgree<C extends Command & keyof CoreCommands> = CoreCommands[C]["args"] extends "ByteBody"
  ? [ArgsOf<C>] extends [Uint8Array]
    ? true
    : false
  : [ArgsOf<C>] extends [None]
    ? [keyof CoreArgs<C>] extends [never]
      ? true
      : false
    : [ArgsOf<C>] extends [CoreArgs<C>]
      ? [Exclude<keyof ArgsOf<C>, keyof CoreArgs<C>>] extends [never]
        ? true
        : false
      : false;
type Disagreeing = {
  [C in Command & keyof CoreCommands]: ArgsAgree<C> extends true ? never : C;
}[Command & keyof CoreCommands];
// The answer: the page's type admits every JSON kind the core writes (a member the core may leave
// null admits null) and names exactly the record's members (an open record, with an index
// signature, names some of them), down through the records the members hold; a member the core
// leaves out while empty (optional in its record) is optional on the page too. A record an
// argument holds is held to the same rules as far as the page sends it: each member the page
// names is one the core reads, of a kind it reads (the core fills in what is left out).
type AdmitsKind<P, K> = unknown extends P
  ? true
  : K extends "null"
    ? null extends P
      ? true
      : false
    : [
          Extract<
            P,
            K extends "boolean"
              ? boolean
              : K extends "number"
                ? number
                : K extends "string"
                  ? string
                  : K extends "array"
                    ? readonly unknown[]
                    : object
          >,
        ] extends [never]
      ? false
      : true;
// `Sent`: the page sends the record rather than reads it.
type MemberAgrees<P, M, Sent> = M extends string
  ? Sent extends true
    ? M extends "null"
      ? true
      : AdmitsKind<Exclude<P, undefined>, M>
    : AdmitsKind<P, M>
  : unknown extends P
    ? true
    : Sent extends true
      ? SentAgrees<Exclude<P, undefined>, M>
      : AnswerAgrees<Exclude<P, undefined>, M>;
type MembersAgree<P, M, Sent = false> = [
  | (string extends keyof P
      ? never
      : Sent extends true
        ? Exclude<keyof P, keyof M>
        : Exclude<keyof P, keyof M> | Exclude<keyof M, keyof P>)
  | { [K in keyof M & keyof P]: MemberAgrees<P[K], Exclude<M[K], undefined>, Sent> extends true ? never : K }[keyof M &
      keyof P]
  | (Sent extends true
      ? never
      : { [K in keyof M & keyof P]: undefined extends M[K] ? (undefined extends P[K] ? never : K) : never }[keyof M &
          keyof P]),
] extends [never]
  ? true
  : false;
type OneAgrees<P, A, Sent = false> = A extends { kind: infer K }
  ? AdmitsKind<P, K>
  : A extends { members: infer M }
    ? MembersAgree<P, M, Sent>
    : false;
type ListAgrees<P, A, Sent = false> = A extends { list: true }
  ? [P] extends [readonly (infer E)[]]
    ? OneAgrees<E, A, Sent>
    : false
  : OneAgrees<P, A, Sent>;
// A page type that also admits null for a value the core always writes is no disagreement.
type AnswerAgrees<P, A> = A extends { nullable: true }
  ? null extends P
    ? ListAgrees<Exclude<P, null>, A>
    : false
  : A extends { kind: "null" }
    ? ListAgrees<P, A>
    : ListAgrees<Exclude<P, null>, A>;
type SentAgrees<P, A> = ListAgrees<Exclude<P, null>, A, true>;
type CoreRecords<C extends keyof CoreCommands> = CoreCommands[C]["records"];
type DisagreeingRecords = {
  [C in Command & keyof CoreCommands]: {
    [K in keyof CoreRecords<C> & keyof ArgsOf<C>]: SentAgrees<
      Exclude<ArgsOf<C>[K], undefined>,
      CoreRecords<C>[K]
    > extends true
      ? never
      : K;
  }[keyof CoreRecords<C> & keyof ArgsOf<C>] extends never
    ? never
    : C;
}[Command & keyof CoreCommands];
type DisagreeingAnswers = {
  [C in Command & keyof CoreCommands]: AnswerAgrees<AnswerOf<C>, CoreCommands[C]["answer"]> extends true ? never : C;
}[Command & keyof CoreCommands];
type Unmatched = Exclude<Command, keyof CoreCommands> | Exclude<keyof CoreCommands, Command>;
export const commandsAgreeWithTheCore: {
  [C in Unmatched]: "named on one side only";
} & { [C in Disagreeing]: "arguments differ from the core's" } & {
  [C in DisagreeingRecords]: "a record among the arguments differs from the core's";
} & {
  [C in DisagreeingAnswers]: "answer differs from the core's";
} = {};

// Every event the core sends (contract/commands.ts) is heard under its name here, and its payload's
// type admits what the core writes, by the rules of the answers; a payload the core never leaves
// null may still admit null on the page. The page's own events are not the core's business.
type EventAgrees<P, A> = A extends { nullable: true } ? AnswerAgrees<P, A> : ListAgrees<Exclude<P, null>, A>;
type DisagreeingEvents = {
  [E in keyof CoreEvents]: E extends keyof Events
    ? EventAgrees<Events[E], CoreEvents[E]> extends true
      ? never
      : E
    : E;
}[keyof CoreEvents];
export const eventsAgreeWithTheCore: {
  [E in DisagreeingEvents]: "payload differs from the core's, or the page does not hear it";
} = {};

export type Command = keyof Commands;
export type ArgsOf<C extends Command> = Commands[C][0];
export type AnswerOf<C extends Command> = Commands[C][1];
/** The argument list of a call: nothing for a command without arguments. */
export type CallArgs<C extends Command> = ArgsOf<C> extends None ? [args?: None] : [args: ArgsOf<C>];

/** Per event: its payload. The core's events first, then the ones the page sends itself. */
export interface Events {
  "downloads-changed": DownloadsChanged;
  "queues-changed": Queue[];
  "settings-changed": Settings;
  "integration-changed": IntegrationStatus;
  "when-done-countdown": WhenDoneCountdown | null;
  toast: Toast;
  /** The tray's menu entry or the quit question: `action` is "name" or "name:argument". */
  "menu-action": MenuAction;
  "grabber-changed": GrabberState;
  "service-lock-changed": ServiceLock;
  "update-available": UpdateInfo;
  "update-progress": UpdateProgress;
  "tool-progress": ToolProgress;
  "release-request": unknown;
  "wake-timer-refused": WakeTimerRefused;
  "zorv-ready": { label: string; ms: number };
  "zorv-csp-violation": { label: string; directive: string; blocked: string; source: string };
  /** Sent to a player window before it closes: the page saves its place and pauses. */
  "zorv-player-closing": unknown;
}

export type EventName = keyof Events;
