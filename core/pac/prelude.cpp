/*
 * Supplies the JavaScript helper functions that PAC scripts expect, as one text held in the
 * program. The helpers fall into tests on host names, tests on IPv4 addresses that may resolve a
 * name first, and tests on the current day, date or time, which share argument parsing and one
 * range check. `__zorv_find` looks up the script's own function when it is called, preferring
 * `FindProxyForURLEx`, and turns a null or undefined answer into an empty string. The text must
 * not contain the raw literal's closing delimiter, or the string would end early.
 */
#include "core/pac/prelude.hpp"

namespace zorv_core::pac {

namespace {

// Strict mode throughout. Every test answers false on what it cannot read rather than throw, so
// that a sloppy script still gets an answer. Date functions read the global `Date` at each call.
constexpr std::string_view Prelude = R"js('use strict';
var __zorv_days = { SUN: 0, MON: 1, TUE: 2, WED: 3, THU: 4, FRI: 5, SAT: 6 };
var __zorv_months = { JAN: 0, FEB: 1, MAR: 2, APR: 3, MAY: 4, JUN: 5,
                      JUL: 6, AUG: 7, SEP: 8, OCT: 9, NOV: 10, DEC: 11 };

function __zorv_has(table, name) { return Object.prototype.hasOwnProperty.call(table, name); }

function dnsResolve(host) {
  var found = __zorv_dnsResolve(String(host));
  return found === '' ? null : found;
}
function dnsResolveEx(host) { return __zorv_dnsResolveEx(String(host)); }
function myIpAddressEx() { return myIpAddress(); }
function alert(msg) { __zorv_log(String(msg)); }

function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  var h = String(host).toLowerCase(), d = String(domain).toLowerCase();
  return h.length >= d.length && h.substring(h.length - d.length) === d;
}
function localHostOrDomainIs(host, hostdom) {
  var h = String(host).toLowerCase(), d = String(hostdom).toLowerCase();
  return h === d || d.substring(0, h.length + 1) === h + '.';
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function isResolvableEx(host) { return dnsResolveEx(host) !== ''; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }

function __zorv_ipv4(s) {
  var m = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$/.exec(String(s));
  if (!m) return false;
  for (var i = 1; i <= 4; i++) { if (parseInt(m[i], 10) > 255) return false; }
  return true;
}
function convert_addr(ipchars) {
  var parts = String(ipchars).split('.'), value = 0;
  for (var i = 0; i < 4; i++) {
    var n = parseInt(parts[i], 10);
    if (isNaN(n)) n = 0;
    value = value * 256 + (n & 255);
  }
  return value >>> 0;
}
function isInNet(ipaddr, pattern, maskstr) {
  var address = String(ipaddr);
  if (!__zorv_ipv4(address)) {
    address = dnsResolve(address);
    if (address === null || !__zorv_ipv4(address)) return false;
  }
  var p = String(pattern), m = String(maskstr);
  if (!__zorv_ipv4(p) || !__zorv_ipv4(m)) return false;
  var mask = convert_addr(m);
  return ((convert_addr(address) & mask) >>> 0) === ((convert_addr(p) & mask) >>> 0);
}
function isInNetEx(ipaddr, prefix) {
  var text = String(prefix), slash = text.indexOf('/');
  var net = slash < 0 ? text : text.substring(0, slash);
  var length = 32;
  if (slash >= 0) {
    var digits = /^[0-9]+/.exec(text.substring(slash + 1));
    length = digits ? parseInt(digits[0], 10) : NaN;
  }
  if (!__zorv_ipv4(net) || isNaN(length) || length < 0 || length > 32) return false;
  var mask = length === 0 ? 0 : (0xFFFFFFFF << (32 - length)) >>> 0;
  var dotted = [(mask >>> 24) & 255, (mask >>> 16) & 255, (mask >>> 8) & 255, mask & 255].join('.');
  return isInNet(ipaddr, net, dotted);
}
function shExpMatch(str, shexp) {
  var source = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
                            .replace(/\*/g, '[\\s\\S]*').replace(/\?/g, '[\\s\\S]');
  return new RegExp('^(?:' + source + ')$').test(String(str));
}

function __zorv_args(args) {
  var list = Array.prototype.slice.call(args), utc = false;
  if (list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT') {
    list.pop();
    utc = true;
  }
  return { list: list, utc: utc };
}
function __zorv_inRange(lo, x, hi) { return lo <= hi ? (lo <= x && x <= hi) : (x >= lo || x <= hi); }

function weekdayRange() {
  var a = __zorv_args(arguments), list = a.list;
  if (list.length < 1 || list.length > 2) return false;
  var first = String(list[0]).toUpperCase();
  var last = list.length > 1 ? String(list[1]).toUpperCase() : first;
  if (!__zorv_has(__zorv_days, first) || !__zorv_has(__zorv_days, last)) return false;
  var now = new Date();
  var today = a.utc ? now.getUTCDay() : now.getDay();
  return __zorv_inRange(__zorv_days[first], today, __zorv_days[last]);
}

function dateRange() {
  var a = __zorv_args(arguments), list = a.list, n = list.length;
  var now = new Date();
  var today = {
    day: a.utc ? now.getUTCDate() : now.getDate(),
    month: a.utc ? now.getUTCMonth() : now.getMonth(),
    year: a.utc ? now.getUTCFullYear() : now.getFullYear()
  };
  var items = [];
  for (var i = 0; i < n; i++) {
    var text = String(list[i]).toUpperCase();
    if (__zorv_has(__zorv_months, text)) { items.push({ kind: 'month', value: __zorv_months[text] }); continue; }
    var number = parseInt(text, 10);
    if (isNaN(number)) return false;
    items.push({ kind: number < 32 ? 'day' : 'year', value: number });
  }
  if (n === 1) return today[items[0].kind] === items[0].value;
  if (n !== 2 && n !== 4 && n !== 6) return false;
  var half = n / 2, lo = {}, hi = {}, now_parts = {};
  for (var j = 0; j < half; j++) {
    if (items[j].kind !== items[j + half].kind) return false;
    lo[items[j].kind] = items[j].value;
    hi[items[j + half].kind] = items[j + half].value;
    now_parts[items[j].kind] = today[items[j].kind];
  }
  function key(b) { return (b.year || 0) * 10000 + (b.month || 0) * 100 + (b.day || 0); }
  return __zorv_inRange(key(lo), key(now_parts), key(hi));
}

function timeRange() {
  var a = __zorv_args(arguments), list = a.list, n = list.length, v = [];
  for (var i = 0; i < n; i++) {
    var number = parseInt(String(list[i]), 10);
    if (isNaN(number)) return false;
    v.push(number);
  }
  var now = new Date();
  var h = a.utc ? now.getUTCHours() : now.getHours();
  var m = a.utc ? now.getUTCMinutes() : now.getMinutes();
  var s = a.utc ? now.getUTCSeconds() : now.getSeconds();
  var t = h * 3600 + m * 60 + s;
  if (n === 1) return h === v[0];
  if (n === 2) return __zorv_inRange(v[0] * 3600, t, v[1] * 3600 + 3599);
  if (n === 4) return __zorv_inRange(v[0] * 3600 + v[1] * 60, t, v[2] * 3600 + v[3] * 60 + 59);
  if (n === 6) return __zorv_inRange(v[0] * 3600 + v[1] * 60 + v[2], t, v[3] * 3600 + v[4] * 60 + v[5]);
  return false;
}

function __zorv_find(url, host) {
  var find = typeof FindProxyForURLEx === 'function' ? FindProxyForURLEx : FindProxyForURL;
  var answer = find(url, host);
  return answer === null || answer === undefined ? '' : String(answer);
}
)js";

}  // namespace

std::string_view prelude() { return Prelude; }

}  // namespace zorv_core::pac
