// The layout of the page's and the extension's sources (extension/prettier.config.mjs reads this
// file). The width is the C++ layout's (.clang-format), so the two halves read alike.
export default { printWidth: 120 };
