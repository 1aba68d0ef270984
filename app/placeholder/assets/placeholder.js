// Stands in for the front end until it is built: calls one command the main window may call and
// one it may not, shows both answers and reports them with the page's ready event.
const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

async function check() {
  // The stand-in only ever runs in the main window.
  const report = { label: 'main', info: null, refused: null };
  try {
    const info = await window.__zorv.invoke('app_info');
    report.info = info;
    show('info', `${info.name} ${info.version} on ${info.os}`);
  } catch (error) {
    report.info = String(error);
    show('info', `app_info failed: ${error}`);
  }
  try {
    await window.__zorv.invoke('close_window');
    report.refused = 'answered';
    show('refused', 'close_window answered');
  } catch (error) {
    report.refused = String(error);
    show('refused', String(error));
  }
  await window.__zorv.invoke('plugin:event|emit', { event: 'zorv-ready', payload: report });
}

check();
