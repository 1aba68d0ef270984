import { flagSvg } from "./flags";

/** A region's flag; an empty mark when there is no picture for it. Only built-in drawings are inserted. */
export function Flag({ region }: { region: string | null }) {
  const svg = flagSvg(region);
  if (!svg) return <span className="pl-flag pl-noflag" aria-hidden />;
  // eslint-disable-next-line @eslint-react/dom-no-dangerously-set-innerhtml -- a constant drawing of flags.ts
  return <span className="pl-flag" aria-hidden dangerouslySetInnerHTML={{ __html: svg }} />;
}
