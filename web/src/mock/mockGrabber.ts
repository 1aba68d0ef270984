// The mock core's site grabber: runs that find made-up files on a timer and report them through
// `grabber-changed`, and project files kept in memory. A browser test shapes the runs through
// `__zorvMockGrabber` (how many files, how many per step, the step's length) and hands over project
// files through `__zorvMockProjects` (path → project).
import type { GrabbedFile, GrabberProject, GrabberState } from "../types";

type Args = Record<string, unknown>;

interface RunShape {
  files: number;
  perStep: number;
  stepMs: number;
  /** How long a start takes to answer. */
  startMs: number;
}

const PROJECT_DEFAULTS: GrabberProject = {
  startUrl: "",
  depth: 0,
  otherSitesDepth: 0,
  sameSiteOnly: false,
  includePatterns: [],
  excludePatterns: [],
  fileTypes: [],
  minSizeKb: 0,
  maxSizeKb: 0,
  maxPages: 0,
  concurrency: 0,
  user: null,
  password: null,
  cookies: null,
};

// The core's rule: a file name without a dot after its first character gets ".zorvgrab".
function withExtension(path: string): string {
  const name = path.split("/").pop() ?? "";
  if (name === "" || name === "..") return path;
  return name.indexOf(".", 1) > 0 ? path : `${path}.zorvgrab`;
}

export function grabberCommands(
  hooks: Record<string, unknown>,
  send: (state: GrabberState) => void,
): Record<string, (a: Args) => unknown> {
  hooks.__zorvMockGrabber ??= {};
  hooks.__zorvMockProjects ??= {};
  const shape = (): RunShape => ({
    files: 5,
    perStep: 1,
    stepMs: 200,
    startMs: 0,
    ...(hooks.__zorvMockGrabber as Partial<RunShape>),
  });
  const projects = hooks.__zorvMockProjects as Record<string, Partial<GrabberProject>>;
  const runs = new Map<number, { state: GrabberState; stopped: boolean }>();
  let nextRun = 1;
  const copy = (s: GrabberState): GrabberState => ({ ...s, files: [...s.files] });

  const play = (id: number, project: Partial<GrabberProject>, base: URL) => {
    const want = shape();
    const ext = project.fileTypes?.[0] ?? "jpg";
    const finish = (r: { state: GrabberState }) => {
      Object.assign(r.state, { running: false, done: true, currentUrl: null, pagesQueued: 0 });
      send(copy(r.state));
    };
    const turn = () => {
      const r = runs.get(id);
      if (!r) return;
      if (r.stopped || r.state.files.length >= want.files) return finish(r);
      const page = new URL(`page-${r.state.pagesExplored + 1}.html`, base).href;
      for (let i = 0; i < want.perStep && r.state.files.length < want.files; i += 1) {
        const n = r.state.files.length + 1;
        const fileName = `file-${String(n).padStart(3, "0")}.${ext}`;
        const file: GrabbedFile = {
          url: new URL(`files/${fileName}`, base).href,
          fileName,
          ext,
          size: n % 3 === 0 ? null : n * 150_000,
          pageUrl: page,
        };
        r.state.files.push(file);
      }
      Object.assign(r.state, { pagesExplored: r.state.pagesExplored + 1, pagesQueued: 3, currentUrl: page });
      send(copy(r.state));
      setTimeout(turn, want.stepMs);
    };
    setTimeout(turn, want.stepMs);
  };

  return {
    grabber_start: async (a) => {
      const project = (a.project ?? {}) as Partial<GrabberProject>;
      let base: URL;
      try {
        base = new URL(String(project.startUrl ?? "").trim());
      } catch {
        throw "enter a valid start address (http:// or https://)";
      }
      if (base.protocol !== "http:" && base.protocol !== "https:")
        throw "the start page must be an http:// or https:// address";
      const { startMs } = shape();
      if (startMs > 0) await new Promise((done) => setTimeout(done, startMs));
      const id = nextRun++;
      runs.set(id, {
        state: {
          id,
          running: true,
          pagesExplored: 0,
          pagesQueued: 0,
          files: [],
          errors: 0,
          currentUrl: null,
          done: false,
        },
        stopped: false,
      });
      play(id, project, base);
      return id;
    },
    grabber_stop: (a) => {
      const r = runs.get(Number(a.id));
      if (r) r.stopped = true;
      return null;
    },
    grabber_state: (a) => {
      const r = runs.get(Number(a.id));
      if (!r) throw "no such grabber run";
      return copy(r.state);
    },
    grabber_save_project: (a) => {
      const path = withExtension(String(a.path));
      projects[path] = {
        ...PROJECT_DEFAULTS,
        ...(a.project as Partial<GrabberProject>),
        password: null,
        cookies: null,
      };
      return path;
    },
    grabber_load_project: (a) => {
      const path = String(a.path);
      const found = projects[path];
      if (!found) throw `cannot read ${path}: No such file or directory`;
      return { ...PROJECT_DEFAULTS, ...found };
    },
  };
}
