import { NumberBox } from "../controls/NumberBox";
import type { ProxyServer, ProxySettings, SocksServer } from "../types";
import { t } from "../lib/i18n";
import { bool, num, record, str, type PaneProps } from "./pane";
import { Choice, Marked, NumberRow, PrefsRow, PrefsSection, SwitchRow, TextField } from "./prefs";

// A row's server: the SOCKS one has its version and name lookup beside the members of the others.
type Server = ProxyServer & Partial<Pick<SocksServer, "version" | "remoteDns">>;
type Proxy = ProxySettings;

const PROXY_DEFAULTS: Proxy = {
  mode: "system",
  http: null,
  https: null,
  ftp: null,
  socks: null,
  bypass: "",
  pacUrl: "",
};
const ROWS = [
  ["http", "HTTP"],
  ["https", "HTTPS"],
  ["ftp", "FTP"],
  ["socks", "SOCKS"],
] as const;

export function ConnectionPane({ s, set }: PaneProps) {
  const proxy = record(s, "proxy", PROXY_DEFAULTS);
  const put = (patch: Partial<Proxy>) => set({ proxy: { ...proxy, ...patch } });
  const entry = (key: (typeof ROWS)[number][0], patch: Partial<Server>) => {
    const have = proxy[key];
    if (have) put({ [key]: { ...have, ...patch } });
  };
  const socks = proxy.socks;
  return (
    <>
      <PrefsSection title={t("Proxy")}>
        <PrefsRow label={t("Proxy")}>
          <Choice
            label={t("Proxy")}
            value={proxy.mode}
            options={[
              ["system", t("Use the system settings")],
              ["none", t("No proxy")],
              ["manual", t("Manual")],
              ["pac", t("Automatic configuration script (PAC)")],
            ]}
            onChange={(v) => put({ mode: v })}
          />
        </PrefsRow>
        {proxy.mode === "pac" && (
          <PrefsRow label={t("PAC address")} stacked>
            <TextField
              label={t("PAC address")}
              placeholder="http://proxy.example.com/proxy.pac"
              value={proxy.pacUrl}
              onChange={(v) => put({ pacUrl: v })}
            />
          </PrefsRow>
        )}
        {proxy.mode !== "none" && (
          <PrefsRow label={t("Don't use a proxy for")} stacked>
            <TextField
              label={t("Don't use a proxy for")}
              placeholder="localhost, *.local"
              value={proxy.bypass}
              onChange={(v) => put({ bypass: v })}
            />
          </PrefsRow>
        )}
      </PrefsSection>
      {proxy.mode === "manual" && (
        <PrefsSection
          title={t("Manual proxy servers")}
          footer={t("Passwords are never shown; type a new one to change it.")}
        >
          <div className="proxy-grid">
            <span className="grid-head">{t("Protocol")}</span>
            <span className="grid-head">{t("Host")}</span>
            <span className="grid-head">{t("Port")}</span>
            <span className="grid-head">{t("User")}</span>
            <span className="grid-head">{t("Password")}</span>
            {ROWS.map(([key, name]) => {
              const e = proxy[key];
              const off = !e;
              return (
                <div className="proxy-row" key={key} data-protocol={key}>
                  <label className="check">
                    <input
                      type="checkbox"
                      checked={!off}
                      onChange={(ev) =>
                        put({
                          [key]: ev.target.checked
                            ? key === "socks"
                              ? { host: "", port: 1080, user: "", password: "", version: 5, remoteDns: true }
                              : { host: "", port: 8080, user: "", password: "" }
                            : null,
                        })
                      }
                    />
                    {name}
                  </label>
                  <TextField
                    label={`${name} ${t("Host")}`}
                    placeholder={t("host")}
                    disabled={off}
                    value={e?.host ?? ""}
                    onChange={(v) => entry(key, { host: v })}
                  />
                  <NumberBox
                    label={`${name} ${t("Port")}`}
                    min={1}
                    max={65535}
                    width={80}
                    disabled={off}
                    value={e?.port ?? (key === "socks" ? 1080 : 8080)}
                    onChange={(v) => entry(key, { port: v })}
                  />
                  <TextField
                    label={`${name} ${t("User")}`}
                    placeholder={t("user")}
                    disabled={off}
                    value={e?.user ?? ""}
                    onChange={(v) => entry(key, { user: v })}
                  />
                  <TextField
                    label={`${name} ${t("Password")}`}
                    type="password"
                    placeholder="••••"
                    disabled={off}
                    value={e?.password ?? ""}
                    onChange={(v) => entry(key, { password: v })}
                  />
                </div>
              );
            })}
          </div>
          <PrefsRow label={t("SOCKS version")} disabled={!socks}>
            <Choice
              label={t("SOCKS version")}
              disabled={!socks}
              value={socks?.version === 4 ? 4 : 5}
              options={[
                [4, "4"],
                [5, "5"],
              ]}
              onChange={(v) => entry("socks", { version: v })}
            />
          </PrefsRow>
          <SwitchRow
            label={t("Resolve host names through the proxy")}
            disabled={!socks}
            checked={bool(socks?.remoteDns, true)}
            onChange={(v) => entry("socks", { remoteDns: v })}
          />
        </PrefsSection>
      )}
    </>
  );
}

export function SpeedPane({ s, set }: PaneProps) {
  const limiter = bool(s.speedLimitEnabled);
  const quota = record(s, "quota", { enabled: false, mb: 1024, hours: 24 });
  const putQuota = (patch: Partial<typeof quota>) => set({ quota: { ...quota, ...patch } });
  return (
    <>
      <PrefsSection
        title={t("Speed limiter")}
        footer={t("You can also switch the limiter on and off from the status bar or the tray menu.")}
      >
        <SwitchRow
          label={t("Limit the total download speed")}
          checked={limiter}
          onChange={(v) => set({ speedLimitEnabled: v })}
        />
        <NumberRow
          label={t("Speed limit")}
          unit={t("KB/s")}
          min={1}
          max={10_000_000}
          disabled={!limiter}
          value={num(s.speedLimit, 512)}
          onChange={(v) => set({ speedLimit: v })}
        />
      </PrefsSection>
      <PrefsSection
        title={t("Data quota")}
        footer={t(
          "When the quota is used up, downloads slow down until the period ends. Useful on metered connections.",
        )}
      >
        <SwitchRow
          label={t("Limit how much Zorv downloads")}
          checked={quota.enabled}
          onChange={(v) => putQuota({ enabled: v })}
        />
        <NumberRow
          label={t("At most")}
          unit={t("MB")}
          min={1}
          max={10_000_000}
          disabled={!quota.enabled}
          value={quota.mb}
          onChange={(v) => putQuota({ mb: v })}
        />
        <NumberRow
          label={t("Every")}
          unit={t("hours")}
          min={1}
          max={720}
          disabled={!quota.enabled}
          value={quota.hours}
          onChange={(v) => putQuota({ hours: v })}
        />
      </PrefsSection>
    </>
  );
}

interface Login {
  id: string;
  pattern: string;
  user: string;
  password: string;
}

export function LoginsPane({ s, set }: PaneProps) {
  const logins = (Array.isArray(s.siteLogins) ? s.siteLogins : []) as Login[];
  const change = (id: string, patch: Partial<Login>) =>
    set({ siteLogins: logins.map((l) => (l.id === id ? { ...l, ...patch } : l)) });
  return (
    <PrefsSection
      title={t("Saved logins")}
      footer={
        <>
          {t("Zorv sends these logins to matching addresses that ask for a user name and password.")}{" "}
          <Marked text={t("Patterns match the full address, for example `https://*.example.com/*`.")} />
        </>
      }
    >
      {logins.length === 0 ? (
        <p className="dim">{t("No saved logins.")}</p>
      ) : (
        <div className="login-grid">
          <span className="grid-head">{t("Address pattern")}</span>
          <span className="grid-head">{t("User")}</span>
          <span className="grid-head">{t("Password")}</span>
          <span />
          {logins.map((l) => (
            <div className="login-row" key={l.id}>
              <TextField
                label={t("Address pattern")}
                value={str(l.pattern)}
                onChange={(v) => change(l.id, { pattern: v })}
              />
              <TextField label={t("User")} value={str(l.user)} onChange={(v) => change(l.id, { user: v })} />
              <TextField
                label={t("Password")}
                type="password"
                placeholder={t("(unchanged)")}
                value={str(l.password)}
                onChange={(v) => change(l.id, { password: v })}
              />
              <button
                type="button"
                className="btn"
                onClick={() => set({ siteLogins: logins.filter((x) => x.id !== l.id) })}
              >
                {t("Remove")}
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="prefs-buttons">
        <button
          type="button"
          className="btn"
          onClick={() =>
            set({
              siteLogins: [
                ...logins,
                { id: `l${Date.now().toString(36)}`, pattern: "https://*.example.com/*", user: "", password: "" },
              ],
            })
          }
        >
          {t("Add login")}
        </button>
      </div>
    </PrefsSection>
  );
}
