// Written by web/scripts/texts.mjs --extension from web/src/i18n, the catalogues of every window:
// the entries of the texts this extension marks. Do not edit; change the catalogues instead.
export const Catalogues: Record<string, Record<string, string>> = {
  de: {
    "Download all links with Zorv": "Alle Links mit Zorv herunterladen",
    "Download this video with Zorv": "Dieses Video mit Zorv herunterladen",
  },
  es: {
    "Download all links with Zorv": "Descargar todos los enlaces con Zorv",
    "Download this video with Zorv": "Descargar este vídeo con Zorv",
  },
  fr: {
    "Download all links with Zorv": "Télécharger tous les liens avec Zorv",
    "Download this video with Zorv": "Télécharger cette vidéo avec Zorv",
  },
  hi: {
    "Download all links with Zorv": "Zorv से सभी लिंक डाउनलोड करें",
    "Download this video with Zorv": "Zorv से यह वीडियो डाउनलोड करें",
  },
  ja: {
    "Download all links with Zorv": "すべてのリンクを Zorv でダウンロード",
    "Download this video with Zorv": "この動画を Zorv でダウンロード",
  },
  ne: {
    "Download all links with Zorv": "Zorv बाट सबै लिङ्कहरू डाउनलोड गर्नुहोस्",
    "Download this video with Zorv": "Zorv बाट यो भिडियो डाउनलोड गर्नुहोस्",
  },
  pt: {
    "Download all links with Zorv": "Baixar todos os links com o Zorv",
    "Download this video with Zorv": "Baixar este vídeo com o Zorv",
  },
  ru: {
    "Download all links with Zorv": "Скачать все ссылки с помощью Zorv",
    "Download this video with Zorv": "Скачать это видео с помощью Zorv",
  },
  zh: {
    "Download all links with Zorv": "使用 Zorv 下载所有链接",
    "Download this video with Zorv": "使用 Zorv 下载此视频",
  },
};
