import { expect, it } from "vitest";
import { browserWith, integrationWith } from "../lib/testRecords";
import { extensionOffer } from "./ExtensionPrompt";

const b = (id: string, detected = true) => browserWith({ id, detected, present: true });
it.each([
  ["the extension is already there", { extensionFound: true, browsers: [b("chrome")] }, null],
  ["a browser installed but never started", { extensionFound: false, browsers: [b("chrome", false)] }, null],
  ["only Firefox", { extensionFound: false, browsers: [b("firefox")] }, { chrome: false, firefox: true }],
  [
    "a Chromium browser counts as Chrome",
    { extensionFound: false, browsers: [b("brave")] },
    { chrome: true, firefox: false },
  ],
  ["both", { extensionFound: false, browsers: [b("edge"), b("firefox")] }, { chrome: true, firefox: true }],
])("%s", (_what, status, offer) => expect(extensionOffer(integrationWith(status))).toEqual(offer));
