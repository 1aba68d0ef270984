import { useRef } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { ProgressBar } from "../controls/ProgressBar";
import { runCommand } from "../lib/errors";
import { translateKnownName } from "../lib/format";
import { markPlural, t, tn, type PluralForms } from "../lib/i18n";
import { store, useStore } from "../store";

const COUNTDOWN_TEXTS: Record<string, PluralForms> = {
  exit: markPlural({ one: "Zorv will quit in {n} second.", other: "Zorv will quit in {n} seconds." }),
  shutdown: markPlural({
    one: "The computer will shut down in {n} second.",
    other: "The computer will shut down in {n} seconds.",
  }),
  sleep: markPlural({
    one: "The computer will go to sleep in {n} second.",
    other: "The computer will go to sleep in {n} seconds.",
  }),
  hibernate: markPlural({
    one: "The computer will hibernate in {n} second.",
    other: "The computer will hibernate in {n} seconds.",
  }),
};

export function CountdownDialog() {
  const countdown = useStore((s) => s.countdown);
  const first = useRef<number | null>(null);
  if (!countdown) {
    first.current = null;
    return null;
  }
  const texts = COUNTDOWN_TEXTS[countdown.action];
  if (!texts) return null;
  first.current ??= Math.max(1, countdown.secondsLeft);
  const n = countdown.secondsLeft;
  const [before, after] = tn(n, texts, { n: "{n}" }).split("{n}");
  const cancel = () => {
    store.setCountdown(null);
    void runCommand(invoke("cancel_when_done"), "Could not cancel");
  };
  return (
    <DialogFrame
      uid={-1}
      aboveStack
      title={t("Downloads finished")}
      width={420}
      onClose={cancel}
      footerRight={
        <button className="btn primary" autoFocus onClick={cancel}>
          {t("Cancel")}
        </button>
      }
    >
      <p>
        {before}
        <b>{n}</b>
        {after}
      </p>
      <p className="dim">{t("“{name}” has finished.", { name: translateKnownName(countdown.queueName) })}</p>
      <ProgressBar value={(n / first.current) * 100} state="paused" tall />
    </DialogFrame>
  );
}
