import { CircleHelp } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { backend, inShell } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { runCommand } from "../lib/errors";
import { isUrl } from "../lib/files";
import { t, tn } from "../lib/i18n";
import { getState, store, useStore, type ModalKind, type ModalOf } from "../store";
import { BatchDialog } from "./BatchDialog";
import { GrabberDialog } from "./GrabberDialog";
import { OrphansDialog } from "./OrphansDialog";
import { FeedbackPrompt } from "./FeedbackPrompt";
import { ExtensionPrompt } from "./ExtensionPrompt";
import { UpdateDialog } from "../update/UpdateDialog";
import { OptionsDialog } from "../options/OptionsDialog";
import { SchedulerDialog } from "../scheduler/SchedulerDialog";
import { ZipPreviewDialog } from "../zip/ZipPreviewDialog";
import { AboutDialog } from "./AboutDialog";
import { CountdownDialog } from "./CountdownDialog";
import { ExportDialog } from "./ExportDialog";
import { PropertiesDialog } from "./PropertiesDialog";

interface DialogProps<K extends ModalKind = ModalKind> {
  modal: ModalOf<K>;
  close: () => void;
}

function AddUrlDialog({ modal, close }: DialogProps<"addUrl">) {
  const [url, setUrl] = useState("");
  const [auth, setAuth] = useState(false);
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    void backend.readClipboardText().then(
      (text) => {
        if (isUrl(text) && field.current && field.current.value === "") {
          setUrl(text.trim());
          requestAnimationFrame(() => field.current?.select());
        }
      },
      () => undefined,
    );
  }, []);
  const valid = isUrl(url);
  const submit = async () => {
    if (!valid || busy) return;
    setBusy(true);
    const extra = auth ? { user, password } : null;
    const answer = await runCommand(backend.newPendingFromUrl(url.trim(), extra), "Could not add the address");
    setBusy(false);
    if (answer !== undefined) close();
  };
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Add URL")}
      width={520}
      onClose={close}
      onEnter={() => void submit()}
      footerRight={
        <>
          <button className="btn primary" disabled={!valid || busy} onClick={() => void submit()}>
            {t("OK")}
          </button>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
        </>
      }
    >
      <label className="field">
        {t("Address:")}
        <input
          ref={field}
          autoFocus
          placeholder="https://"
          spellCheck={false}
          value={url}
          onChange={(e) => setUrl(e.target.value)}
        />
      </label>
      {url !== "" && !valid && <div className="hint">{t("Enter a full http://, https:// or ftp:// address.")}</div>}
      <label className="check">
        <input type="checkbox" checked={auth} onChange={(e) => setAuth(e.target.checked)} /> {t("Use authorization")}
      </label>
      {auth && (
        <label className="field">
          {t("Login:")}
          <input autoFocus placeholder={t("user name")} value={user} onChange={(e) => setUser(e.target.value)} />
          <input
            type="password"
            placeholder={t("password")}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
      )}
    </DialogFrame>
  );
}

const NAMES_LISTED = 200;

function DeleteDialog({ modal, close }: DialogProps<"delete">) {
  const downloads = useStore((s) => s.downloads);
  const ids = (modal.ids as number[]).filter((id) => id in downloads);
  const [withFiles, setWithFiles] = useState(modal.withFiles === true);
  // The first names only: the count says how many, and a list of 100,000 would take seconds to draw.
  const names = ids.slice(0, NAMES_LISTED).map((id) => downloads[id]?.fileName ?? "");
  const run = () => {
    close();
    void runCommand(backend.deleteDownloads(ids, withFiles), "Delete failed");
  };
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Delete downloads")}
      width={440}
      onClose={close}
      footerRight={
        <>
          <button className="btn primary danger" autoFocus onClick={run}>
            {t("Delete")}
          </button>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
        </>
      }
    >
      {ids.length === 1 ? (
        <p>{fillBold(t("Remove {name} from the list?"), "name", names[0] ?? "")}</p>
      ) : (
        <>
          <p>
            {fillBold(
              tn(ids.length, { other: "Remove {n} downloads from the list?" }, { n: "{n}" }),
              "n",
              String(ids.length),
            )}
          </p>
          <ul className="names">
            {names.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
            {ids.length > NAMES_LISTED && <li>…</li>}
          </ul>
        </>
      )}
      <label className="check">
        <input type="checkbox" checked={withFiles} onChange={(e) => setWithFiles(e.target.checked)} />{" "}
        {t("Also delete the files from disk")}
      </label>
    </DialogFrame>
  );
}

function fillBold(template: string, key: string, value: string) {
  const [before, after] = template.split(`{${key}}`);
  return (
    <>
      {before}
      <b>{value}</b>
      {after}
    </>
  );
}

function ConfirmDialog({ modal, close }: DialogProps<"confirm">) {
  const ok = () => {
    close();
    void (modal.onOk as (() => unknown) | undefined)?.();
  };
  return (
    <DialogFrame
      uid={modal.uid}
      title={String(modal.title ?? "")}
      icon={<CircleHelp aria-hidden strokeWidth={1.75} />}
      width={420}
      onClose={close}
      footerRight={
        <>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
          <button className="btn primary" autoFocus onClick={ok}>
            {String(modal.okLabel ?? t("OK"))}
          </button>
        </>
      }
    >
      <p className="confirm-message">{String(modal.message ?? "")}</p>
    </DialogFrame>
  );
}

// One component per kind, each taking the record its kind is opened with; a new kind without one
// does not compile.
const DIALOGS: { [K in ModalKind]: (p: DialogProps<K>) => JSX.Element } = {
  about: AboutDialog,
  export: ExportDialog,
  properties: PropertiesDialog,
  addUrl: AddUrlDialog,
  batch: BatchDialog,
  update: UpdateDialog,
  orphans: OrphansDialog,
  feedbackPrompt: FeedbackPrompt,
  extensionPrompt: ExtensionPrompt,
  delete: DeleteDialog,
  confirm: ConfirmDialog,
  options: OptionsDialog,
  scheduler: SchedulerDialog,
  zipPreview: ZipPreviewDialog,
  grabber: GrabberDialog,
};

// The dialogs that ask before something happens. While one is open the back end keeps this
// window in front of the program's other windows with the focus, so that no progress or
// completion window hides the question the keyboard answers.
const QUESTIONS: readonly ModalKind[] = ["delete", "confirm"];

export function asksQuestion(modals: readonly { kind: ModalKind }[]): boolean {
  return modals.some((m) => QUESTIONS.includes(m.kind));
}

function useQuestionInFront(asking: boolean) {
  useEffect(() => {
    if (!asking || !inShell()) return;
    void backend.mainQuestion(true).catch(() => undefined);
    return () => void backend.mainQuestion(false).catch(() => undefined);
  }, [asking]);
}

export function DialogStack() {
  const modals = useStore((s) => s.modals);
  useQuestionInFront(asksQuestion(modals));
  return (
    <>
      {modals.map((m) => {
        // The table pairs each kind with its own component, which TypeScript cannot follow through m.kind.
        const Dialog = DIALOGS[m.kind] as (p: DialogProps) => JSX.Element;
        return <Dialog key={m.uid} modal={m} close={() => store.closeModal(m.uid)} />;
      })}
      <CountdownDialog />
    </>
  );
}

export function anyDialogOpen(): boolean {
  return getState().modals.length > 0;
}
