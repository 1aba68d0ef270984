import { useEffect, useState } from "react";
import { windowOp } from "../backend/backend";
import { MenuBar } from "../controls/MenuBar";
import { appInfo } from "../lib/buildFacts";
import { t } from "../lib/i18n";
import { menuBar } from "./menus";

export function TitleBar() {
  const [beta, setBeta] = useState(false);
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    appInfo().then(
      (info) => setBeta(info.version.includes("-beta")),
      () => undefined,
    );
    const read = () =>
      void windowOp("isMaximized").then(
        (m) => setMaximized(m === true),
        () => undefined,
      );
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, []);
  return (
    <div className="titlebar">
      <span className="logo" aria-hidden>
        Z
      </span>
      {beta && <span className="badge">BETA</span>}
      <MenuBar menus={menuBar()} />
      <div
        className="drag-area"
        onMouseDown={(e) => e.button === 0 && void windowOp("startDragging").catch(() => undefined)}
      />
      <button className="winbtn" title={t("Minimize")} onClick={() => void windowOp("minimize")}>
        —
      </button>
      <button
        className="winbtn"
        title={maximized ? t("Restore") : t("Maximize")}
        onClick={() => void windowOp("toggleMaximize")}
      >
        ▢
      </button>
      <button className="winbtn close" title={t("Close")} onClick={() => void windowOp("close")}>
        ×
      </button>
    </div>
  );
}
