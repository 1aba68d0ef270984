// The built-in flag pictures, drawn small (a 30 × 20 box) and simplified: stripes, crosses and a
// plain mark where the real flag has an emblem. Only these constant drawings are ever inserted.

const W = 30;
const H = 20;

const rect = (x: number, y: number, w: number, h: number, fill: string) =>
  `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="${fill}"/>`;
const circle = (cx: number, cy: number, r: number, fill: string) =>
  `<circle cx="${cx}" cy="${cy}" r="${r}" fill="${fill}"/>`;
const poly = (points: string, fill: string) => `<polygon points="${points}" fill="${fill}"/>`;

/** Equal horizontal stripes, top first; a colour given as [colour, weight] takes that many shares. */
function h(...colours: (string | [string, number])[]): string {
  const parts = colours.map((c) => (typeof c === "string" ? ([c, 1] as const) : c));
  const total = parts.reduce((n, [, w]) => n + w, 0);
  let y = 0;
  return parts
    .map(([c, w]) => {
      const out = rect(0, (y * H) / total, W, (w * H) / total + 0.05, c);
      y += w;
      return out;
    })
    .join("");
}

function v(...colours: (string | [string, number])[]): string {
  const parts = colours.map((c) => (typeof c === "string" ? ([c, 1] as const) : c));
  const total = parts.reduce((n, [, w]) => n + w, 0);
  let x = 0;
  return parts
    .map(([c, w]) => {
      const out = rect((x * W) / total, 0, (w * W) / total + 0.05, H, c);
      x += w;
      return out;
    })
    .join("");
}

/** A cross set towards the hoist, optionally with a second colour inside it. */
function nordic(field: string, cross: string, inner?: string): string {
  let out = rect(0, 0, W, H, field) + rect(8, 0, 5, H, cross) + rect(0, 7.5, W, 5, cross);
  if (inner) out += rect(9.5, 0, 2, H, inner) + rect(0, 9, W, 2, inner);
  return out;
}

function star(cx: number, cy: number, r: number, fill: string): string {
  const points: string[] = [];
  for (let i = 0; i < 10; i += 1) {
    const radius = i % 2 === 0 ? r : r * 0.4;
    const angle = -Math.PI / 2 + (i * Math.PI) / 5;
    points.push(`${(cx + radius * Math.cos(angle)).toFixed(2)},${(cy + radius * Math.sin(angle)).toFixed(2)}`);
  }
  return poly(points.join(" "), fill);
}

const crescent = (cx: number, cy: number, r: number, fill: string, back: string) =>
  circle(cx, cy, r, fill) + circle(cx + r * 0.3, cy, r * 0.8, back);

const unionJack = (w: number, hh: number) =>
  `<svg x="0" y="0" width="${w}" height="${hh}" viewBox="0 0 60 30" preserveAspectRatio="none">` +
  rect(0, 0, 60, 30, "#012169") +
  `<path d="M0,0 L60,30 M60,0 L0,30" stroke="#fff" stroke-width="6"/>` +
  `<path d="M0,0 L60,30 M60,0 L0,30" stroke="#C8102E" stroke-width="2"/>` +
  rect(25, 0, 10, 30, "#fff") +
  rect(0, 10, 60, 10, "#fff") +
  rect(27, 0, 6, 30, "#C8102E") +
  rect(0, 12, 60, 6, "#C8102E") +
  `</svg>`;

function usStripes(): string {
  let out = "";
  for (let i = 0; i < 13; i += 1) out += rect(0, (i * H) / 13, W, H / 13 + 0.05, i % 2 === 0 ? "#B22234" : "#fff");
  return out + rect(0, 0, 12, (7 * H) / 13, "#3C3B6E");
}

function myStripes(): string {
  let out = "";
  for (let i = 0; i < 14; i += 1) out += rect(0, (i * H) / 14, W, H / 14 + 0.05, i % 2 === 0 ? "#CC0001" : "#fff");
  return (
    out +
    rect(0, 0, 15, (8 * H) / 14, "#010066") +
    crescent(6, 5.7, 3.2, "#FC0", "#010066") +
    star(10.5, 5.7, 2, "#FC0")
  );
}

function grStripes(): string {
  let out = "";
  for (let i = 0; i < 9; i += 1) out += rect(0, (i * H) / 9, W, H / 9 + 0.05, i % 2 === 0 ? "#0D5EAF" : "#fff");
  return (
    out +
    rect(0, 0, (5 * H) / 9, (5 * H) / 9, "#0D5EAF") +
    rect((2 * H) / 9, 0, H / 9, (5 * H) / 9, "#fff") +
    rect(0, (2 * H) / 9, (5 * H) / 9, H / 9, "#fff")
  );
}

const DRAWINGS: Record<string, string> = {
  AE: h("#00732F", "#fff", "#000") + rect(0, 0, 8, H, "#FF0000"),
  AF: v("#000", "#D32011", "#007A36") + circle(15, 10, 3, "#fff"),
  AL: rect(0, 0, W, H, "#E41E20") + poly("15,4 20,10 15,16 10,10", "#000"),
  AM: h("#D90012", "#0033A0", "#F2A800"),
  AT: h("#ED2939", "#fff", "#ED2939"),
  AU:
    rect(0, 0, W, H, "#012169") +
    unionJack(15, 10) +
    star(7.5, 15, 2.5, "#fff") +
    star(23, 5, 1.3, "#fff") +
    star(25, 12, 1.3, "#fff") +
    star(21, 16, 1.3, "#fff"),
  AZ: h("#00B5E2", "#EF3340", "#509E2F") + crescent(14.5, 10, 2.6, "#fff", "#EF3340") + star(18, 10, 1.1, "#fff"),
  BA: rect(0, 0, W, H, "#002395") + poly("9,0 24,0 24,15", "#FECB00"),
  BD: rect(0, 0, W, H, "#006A4E") + circle(13.5, 10, 6, "#F42A41"),
  BE: v("#000", "#FDDA24", "#EF3340"),
  BG: h("#fff", "#00966E", "#D62612"),
  BR: rect(0, 0, W, H, "#009C3B") + poly("15,2 27,10 15,18 3,10", "#FFDF00") + circle(15, 10, 4.5, "#002776"),
  BY: h(["#C8313E", 2], "#4AA657") + rect(0, 0, 3, H, "#fff") + rect(1, 0, 1, H, "#C8313E"),
  CA:
    v("#D52B1E", ["#fff", 2], "#D52B1E") +
    poly("15,4 17,8 19.5,7.5 18.5,11 20,12 15,15 10,12 11.5,11 10.5,7.5 13,8", "#D52B1E"),
  CH: rect(0, 0, W, H, "#DA291C") + rect(13, 4, 4, 12, "#fff") + rect(9, 8, 12, 4, "#fff"),
  CN:
    rect(0, 0, W, H, "#EE1C25") +
    star(5, 5, 3, "#FFFF00") +
    star(10, 2, 1, "#FFFF00") +
    star(12, 4, 1, "#FFFF00") +
    star(12, 7, 1, "#FFFF00") +
    star(10, 9, 1, "#FFFF00"),
  CZ: h("#fff", "#D7141A") + poly("0,0 15,10 0,20", "#11457E"),
  DE: h("#000", "#DD0000", "#FFCE00"),
  DK: nordic("#C8102E", "#fff"),
  EE: h("#0072CE", "#000", "#fff"),
  EG: h("#CE1126", "#fff", "#000") + circle(15, 10, 2, "#C09300"),
  ES: h("#AA151B", ["#F1BF00", 2], "#AA151B") + rect(7, 7, 3, 6, "#AA151B"),
  ET: h("#078930", "#FCDD09", "#DA121A") + circle(15, 10, 4.5, "#0F47AF") + star(15, 10, 3.5, "#FCDD09"),
  FI: nordic("#fff", "#002F6C"),
  FR: v("#002654", "#fff", "#CE1126"),
  GB: unionJack(W, H),
  GE:
    rect(0, 0, W, H, "#fff") +
    rect(13, 0, 4, H, "#FF0000") +
    rect(0, 8, W, 4, "#FF0000") +
    [
      [6.5, 4],
      [23.5, 4],
      [6.5, 16],
      [23.5, 16],
    ]
      .map(([x, y]) => rect(x! - 0.6, y! - 2, 1.2, 4, "#FF0000") + rect(x! - 2, y! - 0.6, 4, 1.2, "#FF0000"))
      .join(""),
  GR: grStripes(),
  HK:
    rect(0, 0, W, H, "#DE2910") +
    [0, 1, 2, 3, 4]
      .map((i) =>
        circle(
          15 + 3.2 * Math.cos((i * 2 * Math.PI) / 5 - Math.PI / 2),
          10 + 3.2 * Math.sin((i * 2 * Math.PI) / 5 - Math.PI / 2),
          2,
          "#fff",
        ),
      )
      .join(""),
  HR:
    h("#FF0000", "#fff", "#171796") +
    rect(12, 5, 6, 7, "#fff") +
    rect(12, 5, 2, 2, "#FF0000") +
    rect(16, 5, 2, 2, "#FF0000") +
    rect(14, 7, 2, 2, "#FF0000") +
    rect(12, 9, 2, 2, "#FF0000") +
    rect(16, 9, 2, 2, "#FF0000"),
  HU: h("#CD2A3E", "#fff", "#436F4D"),
  ID: h("#FF0000", "#fff"),
  IE: v("#169B62", "#fff", "#FF883E"),
  IL:
    rect(0, 0, W, H, "#fff") +
    rect(0, 2, W, 3, "#0038B8") +
    rect(0, 15, W, 3, "#0038B8") +
    `<path d="M15,6.2 L18.3,11.9 L11.7,11.9 Z M15,13.8 L11.7,8.1 L18.3,8.1 Z" fill="none" stroke="#0038B8" stroke-width="0.9"/>`,
  IN:
    h("#FF9933", "#fff", "#138808") +
    `<circle cx="15" cy="10" r="2.4" fill="none" stroke="#000080" stroke-width="0.7"/>`,
  IR: h("#239F40", "#fff", "#DA0000") + circle(15, 10, 2, "#DA0000"),
  IS: nordic("#02529C", "#fff", "#DC1E35"),
  IT: v("#009246", "#fff", "#CE2B37"),
  JP: rect(0, 0, W, H, "#fff") + circle(15, 10, 6, "#BC002D"),
  KE:
    h("#000", "#fff", ["#BB0000", 3], "#fff", "#006600").replace(/\n/g, "") +
    `<ellipse cx="15" cy="10" rx="3" ry="6" fill="#BB0000" stroke="#000" stroke-width="0.6"/>`,
  KH: h("#032EA1", ["#E00025", 2], "#032EA1") + rect(11, 7, 8, 6, "#fff"),
  KR:
    rect(0, 0, W, H, "#fff") +
    `<path d="M10,10 A5,5 0 0 1 20,10 Z" fill="#CD2E3A"/><path d="M10,10 A5,5 0 0 0 20,10 Z" fill="#0047A0"/>` +
    rect(3, 3, 4, 1, "#000") +
    rect(23, 3, 4, 1, "#000") +
    rect(3, 16, 4, 1, "#000") +
    rect(23, 16, 4, 1, "#000"),
  KZ: rect(0, 0, W, H, "#00AFCA") + circle(15, 9, 3.5, "#FEC50C") + rect(2, 2, 1.5, 16, "#FEC50C"),
  LA: h("#CE1126", ["#002868", 2], "#CE1126") + circle(15, 10, 4, "#fff"),
  LK:
    rect(0, 0, W, H, "#FFBE29") +
    rect(1, 1, 3.5, 18, "#00534E") +
    rect(4.5, 1, 3.5, 18, "#EB7400") +
    rect(9, 1, 20, 18, "#8D153A"),
  LT: h("#FDB913", "#006A44", "#C1272D"),
  LV: h(["#9E3039", 2], "#fff", ["#9E3039", 2]),
  MK:
    rect(0, 0, W, H, "#D20000") +
    `<path d="M0,0 L30,20 M30,0 L0,20 M15,0 L15,20 M0,10 L30,10" stroke="#FFE600" stroke-width="2"/>` +
    circle(15, 10, 3.5, "#FFE600"),
  MM: h("#FECB00", "#34B233", "#EA2839") + star(15, 11, 7, "#fff"),
  MN: v("#C4272F", "#015197", "#C4272F") + rect(4, 5, 2, 10, "#F9CF02"),
  MX: v("#006847", "#fff", "#CE1126") + circle(15, 10, 2.5, "#8C5A2B"),
  MY: myStripes(),
  NL: h("#AE1C28", "#fff", "#21468B"),
  NO: nordic("#BA0C2F", "#fff", "#00205B"),
  NP:
    poly("6,1 22,10 11,10 22,19 6,19", "#003893") +
    poly("7,3 19,9.5 9,9.5 19,18 7,18", "#DC143C") +
    circle(10, 7.5, 1.3, "#fff") +
    circle(10, 14.5, 1.6, "#fff"),
  PH: h("#0038A8", "#CE1126") + poly("0,0 17,10 0,20", "#fff") + circle(6, 10, 2.2, "#FCD116"),
  PK:
    rect(0, 0, W, H, "#01411C") +
    rect(0, 0, 7.5, H, "#fff") +
    crescent(18.5, 10, 5, "#fff", "#01411C") +
    star(21, 7.5, 1.5, "#fff"),
  PL: h("#fff", "#DC143C"),
  PT: v(["#006600", 2], ["#FF0000", 3]) + circle(12, 10, 4, "#FFCC00") + circle(12, 10, 2.3, "#FF0000"),
  RO: v("#002B7F", "#FCD116", "#CE1126"),
  RS: h("#C6363C", "#0C4076", "#fff") + rect(8, 5, 5, 8, "#C6363C"),
  RU: h("#fff", "#0039A6", "#D52B1E"),
  SA: rect(0, 0, W, H, "#006C35") + rect(7, 7, 16, 2, "#fff") + rect(8, 12, 14, 1, "#fff"),
  SE: nordic("#006AA7", "#FECC00"),
  SI: h("#fff", "#005DA4", "#ED1C24") + poly("6,4 11,4 11,9 8.5,11 6,9", "#005DA4"),
  SK:
    h("#fff", "#0B4EA2", "#EE1C25") +
    poly("6,5 14,5 14,12 10,15 6,12", "#EE1C25") +
    rect(9.3, 6, 1.4, 7, "#fff") +
    rect(7.5, 8, 5, 1.2, "#fff"),
  TH: h("#A51931", "#F4F5F8", ["#2D2A4A", 2], "#F4F5F8", "#A51931"),
  TR: rect(0, 0, W, H, "#E30A17") + crescent(11, 10, 5, "#fff", "#E30A17") + star(17, 10, 2.2, "#fff"),
  TW: rect(0, 0, W, H, "#FE0000") + rect(0, 0, 15, 10, "#000095") + circle(7.5, 5, 2.6, "#fff"),
  UA: h("#0057B7", "#FFD700"),
  US: usStripes(),
  VN: rect(0, 0, W, H, "#DA251D") + star(15, 10.5, 6, "#FFFF00"),
  ZA:
    h("#E03C31", "#001489") +
    `<path d="M0,0 L13,10 L0,20 M13,10 L30,10" stroke="#fff" stroke-width="6" fill="none"/>` +
    `<path d="M0,0 L13,10 L0,20 M13,10 L30,10" stroke="#007749" stroke-width="3.6" fill="none"/>` +
    poly("0,3.5 8,10 0,16.5", "#FFB81C") +
    poly("0,5 6.2,10 0,15", "#000"),
};

export const FLAG_REGIONS = Object.keys(DRAWINGS).sort();

/** The SVG of a region's flag, or null when there is no picture for it. */
export function flagSvg(region: string | null): string | null {
  if (!region || !Object.prototype.hasOwnProperty.call(DRAWINGS, region)) return null;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" width="${W}" height="${H}">${DRAWINGS[region]}</svg>`;
}
