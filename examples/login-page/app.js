// Shows this machine's identity as the local Kelvora service reports it.
import { loadIdentity } from '../../clients/js/src/kelvora.js';

const element = (id) => document.getElementById(id);

function showValue(id, value) {
  const field = element(id);
  field.textContent = value === '' ? 'not reported' : value;
  field.classList.toggle('empty', value === '');
}

// What the person in front of the page can do about each failure.
function explain(error) {
  switch (error.code) {
    case 'UNAVAILABLE':
      return `${error.message} Start it, or ask your administrator to install it, then try again.`;
    case 'TIMEOUT':
      return `${error.message} If the browser asks whether this site may access devices on your ` +
        'local network, allow it, then try again.';
    case 'BLOCKED':
      // Local Network Access is the user's (or admin's) to change; the page's own rules are ours.
      return error.blockedBy === 'local-network-access'
        ? error.message
        : `This page's security settings stop it from asking the Kelvora service. Please tell the ` +
          `site's administrators. (${error.message})`;
    default:
      return `The Kelvora service sent an answer this page cannot read: ${error.message}`;
  }
}

let current = null;

async function show() {
  // A new attempt replaces one still waiting.
  current?.abort();
  const controller = new AbortController();
  current = controller;
  element('status').textContent = 'Asking the Kelvora service on this machine…';
  element('status').hidden = false;
  element('error').hidden = true;
  element('retry').hidden = true;
  delete document.body.dataset.code;
  try {
    const identity = await loadIdentity({ signal: controller.signal });
    for (const id of ['mac', 'uuid', 'md5', 'version', 'time']) showValue(id, identity[id]);
    element('time').title = `Your local time: ${identity.date.toLocaleString()}`;
    element('status').hidden = true;
    element('identity').hidden = false;
  } catch (error) {
    if (error.code === 'ABORTED') return;
    element('identity').hidden = true;
    element('status').hidden = true;
    element('error').textContent = explain(error);
    element('error').hidden = false;
    element('retry').hidden = false;
    document.body.dataset.code = error.code ?? 'UNKNOWN';
  }
  document.body.dataset.state = element('error').hidden ? 'ready' : 'error';
}

element('retry').addEventListener('click', show);
// After the page's load event on purpose: a script element added before it holds the event
// back until its request ends, and a port that accepts and never answers would hold it for as
// long as the browser waits on that request.
if (document.readyState === 'complete') show();
else window.addEventListener('load', show, { once: true });
