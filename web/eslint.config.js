// The page's and the browser extension's lint rules (extension/eslint.config.mjs reads this file):
// the recommended sets of ESLint, typescript-eslint and @eslint-react, and the two hook rules of
// eslint-plugin-react-hooks, kept to rules that find faults; `npm run lint` lets no warning pass.
// The layout is the formatter's (prettier.config.js).
//
// Left out on purpose:
// - the type-aware rule sets: they build a TypeScript program per project, which tripled the run's
//   time, and here they found casts the checker had made needless, `any`s in tests and promise
//   handlers that were already handled, no fault;
// - the React Compiler rules of eslint-plugin-react-hooks (refs, set-state-in-effect, immutability,
//   ...): they judge whether that compiler could memoise a component, which this page does not
//   use, and they took half the run's time. The two hook rules below are the ones that find faults;
// - @eslint-react's own copies of the hook rules, to report each finding once;
// - naming and `useState` advice (a ref's name, a lazy first value for an empty Set);
// - array-index keys: the lists keyed by position here are fixed for their render, or their rows
//   keep no state of their own (controlled fields);
// - a component held in state (the lazily loaded screen) is not one created during render; the
//   nested definitions that are, are still refused (no-nested-component-definitions).
import js from "@eslint/js";
import react from "@eslint-react/eslint-plugin";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import { defineConfig } from "eslint/config";

// The same exemptions as the type checker's: `_name` for a parameter that a signature needs, and a
// destructured member dropped to keep the rest.
const unused = { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true };

export default defineConfig(
  // The command table and the record types are written by the core's tests (tests/app/commands/contract_test.cpp).
  { ignores: ["dist/", "node_modules/", "src/contract/commands.ts", "src/contract/records.ts"] },
  js.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    extends: [tseslint.configs.recommended, react.configs["recommended-typescript"]],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@eslint-react/rules-of-hooks": "off",
      "@eslint-react/exhaustive-deps": "off",
      "@eslint-react/set-state-in-effect": "off",
      "@eslint-react/set-state-in-render": "off",
      "@eslint-react/purity": "off",
      "@eslint-react/use-memo": "off",
      "@eslint-react/unsupported-syntax": "off",
      "@eslint-react/error-boundaries": "off",
      "@eslint-react/static-components": "off",
      "@eslint-react/use-state": "off",
      "@eslint-react/no-array-index-key": "off",
      "@eslint-react/naming-convention-ref-name": "off",
      "@typescript-eslint/no-unused-vars": ["error", unused],
    },
  },
  // A declaration file states the browser's globals, which `declare var` is for.
  { files: ["**/*.d.ts"], rules: { "no-var": "off" } },
  {
    files: ["**/*.{js,mjs}"],
    rules: { "no-unused-vars": ["error", unused] },
  },
  // The readers of outside input refuse control characters on purpose.
  { rules: { "no-control-regex": "off" } },
  { files: ["src/**"], languageOptions: { globals: globals.browser } },
  // The browser steps run in Node and hand functions to the page, which run there.
  { files: ["e2e/**"], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ["scripts/**", "*.config.*"], languageOptions: { globals: globals.node } },
);
