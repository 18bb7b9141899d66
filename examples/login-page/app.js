// Shows this machine's identity as the local Kelvora service reports it.
import { loadIdentity } from '../../clients/js/src/kelvora.js';

const element = (id) => document.getElementById(id);

function showValue(id, value) {
  const field = element(id);
  field.textContent = value === '' ? 'not reported' : value;
  field.classList.toggle('empty', value === '');
}

async function show() {
  element('status').textContent = 'Asking the Kelvora service on this machine…';
  element('status').hidden = false;
  element('error').hidden = true;
  element('retry').hidden = true;
  try {
    const identity = await loadIdentity({ timeoutMs: 5000 });
    for (const id of ['mac', 'uuid', 'md5', 'version', 'time']) showValue(id, identity[id]);
    element('status').hidden = true;
    element('identity').hidden = false;
  } catch (error) {
    element('identity').hidden = true;
    element('status').hidden = true;
    element('error').textContent =
      error.code === 'UNAVAILABLE' || error.code === 'TIMEOUT'
        ? `${error.message} Start it, or ask your administrator to install it, then try again.`
        : `The Kelvora service sent an answer this page cannot read: ${error.message}`;
    element('error').hidden = false;
    element('retry').hidden = false;
  }
  document.body.dataset.state = element('error').hidden ? 'ready' : 'error';
}

element('retry').addEventListener('click', show);
show();
