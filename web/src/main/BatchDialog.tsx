import { useEffect, useRef, useState } from "react";
import { backend, invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { NumberBox } from "../controls/NumberBox";
import { errorText, runCommand } from "../lib/errors";
import { t, tn } from "../lib/i18n";
import type { ModalOf } from "../store";
import { actions } from "./actions";
import { paddingExample, rangeField, SAMPLE_HOST, wildcardError, type BatchRequest } from "./batch";

const PREVIEW_LIMIT = 500;
const EXPAND_DELAY_MS = 150;

export function BatchDialog({ modal, close }: { modal: ModalOf<"batch">; close: () => void }) {
  const [req, setReq] = useState<BatchRequest>({
    pattern: `https://${SAMPLE_HOST}/photos/img_*.jpg`,
    mode: "numbers",
    from: "1",
    to: "20",
    width: 3,
  });
  const [preview, setPreview] = useState<{ req: BatchRequest; urls: string[]; error: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const latest = useRef(req);
  latest.current = req;
  const problem = wildcardError(req.pattern);

  useEffect(() => {
    if (problem) return;
    const asked = req;
    const timer = setTimeout(() => {
      invoke("batch_expand", { req: asked }).then(
        (urls) => latest.current === asked && setPreview({ req: asked, urls, error: null }),
        (error: unknown) => latest.current === asked && setPreview({ req: asked, urls: [], error: errorText(error) }),
      );
    }, EXPAND_DELAY_MS);
    return () => clearTimeout(timer);
  }, [req, problem]);

  const current = preview?.req === req ? preview : null;
  const urls = current?.urls ?? [];
  const submit = async () => {
    if (!current || urls.length === 0 || busy) return;
    setBusy(true);
    const answer = await runCommand(backend.newPendingLinks(urls, "batch"), "Could not add the batch");
    setBusy(false);
    if (answer !== undefined) close();
  };
  const set = (patch: Partial<BatchRequest>) => setReq({ ...req, ...patch });

  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Batch download")}
      width={600}
      onClose={close}
      footerLeft={<span className="dim">{tn(urls.length, { one: "{n} file", other: "{n} files" })}</span>}
      footerRight={
        <>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
          <button
            className="btn primary"
            disabled={!current || urls.length === 0 || busy}
            onClick={() => void submit()}
          >
            {t("OK")}
          </button>
        </>
      }
    >
      <div className="dim">
        {t("Put a * where the number or letter changes, e.g. {example}.", { example: `${SAMPLE_HOST}/img_*.jpg` })}
      </div>
      <label className="field">
        {t("Address:")}
        <input autoFocus spellCheck={false} value={req.pattern} onChange={(e) => set({ pattern: e.target.value })} />
      </label>
      <div className="pw-buttons">
        {t("Replace * with:")}
        <label className="check">
          <input
            type="radio"
            name="mode"
            checked={req.mode === "numbers"}
            onChange={() => set({ mode: "numbers", from: "1", to: "20" })}
          />{" "}
          {t("Numbers")}
        </label>
        <label className="check">
          <input
            type="radio"
            name="mode"
            checked={req.mode === "letters"}
            onChange={() => set({ mode: "letters", from: "a", to: "z" })}
          />{" "}
          {t("Letters")}
        </label>
      </div>
      <div className="pw-buttons">
        {t("From:")}
        <input
          className="numberbox"
          style={{ width: 70 }}
          value={req.from}
          onChange={(e) => set({ from: rangeField(e.target.value, req.mode) })}
        />
        {t("To:")}
        <input
          className="numberbox"
          style={{ width: 70 }}
          value={req.to}
          onChange={(e) => set({ to: rangeField(e.target.value, req.mode) })}
        />
        {req.mode === "numbers" && (
          <>
            {t("Wildcard size:")}
            <NumberBox value={req.width} min={0} max={10} onChange={(width) => set({ width })} />
            <span className="dim">{paddingExample(req.width)}</span>
          </>
        )}
      </div>
      <div className="field">
        {t("Preview:")}
        <div className="batch-preview selectable">
          {problem ? (
            <span className="err">{problem}</span>
          ) : current?.error ? (
            <span className="err">{current.error}</span>
          ) : (
            <>
              {urls.slice(0, PREVIEW_LIMIT).map((u, i) => (
                <div key={i}>{u}</div>
              ))}
              {urls.length > PREVIEW_LIMIT && (
                <div className="dim">{t("… and {n} more", { n: urls.length - PREVIEW_LIMIT })}</div>
              )}
            </>
          )}
        </div>
      </div>
      <div className="pw-buttons">
        <span className="dim">
          {t("Already have the links in a file? Zorv reads text, HTML, PDF, Word and Excel files.")}
        </span>
        <button
          className="btn"
          onClick={() => {
            close();
            void actions.import();
          }}
        >
          {t("From a file…")}
        </button>
      </div>
    </DialogFrame>
  );
}
