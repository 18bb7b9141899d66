// The real service for the tests of this directory: a copy of the built binary run as an
// unprivileged user with the fake commands first on PATH and a fresh HOME, and the helpers
// that wait for it.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import {
  chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync,
  readFileSync, rmSync,
} from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const BINARY = resolve(REPO, process.env.KELVORAD ?? 'build/debug/kelvorad');
const FAKES = join(REPO, 'tests/fakes/laptop');
export const PORTS = [55550, 55580, 55610, 55640];
export const AS_ROOT = process.getuid() === 0;

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function waitFor(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function portAccepts(port) {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

// The version the service was built with.
export function builtVersion() {
  return execFileSync('bash', [join(REPO, 'scripts/version.sh')], { encoding: 'utf8' }).trim();
}

// The running service: a copy of the binary in a temporary tree that an unprivileged
// user can read, with the fake commands first on PATH and a fresh HOME.
export class Service {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'kelvora-browser-'));
    chmodSync(this.root, 0o755);
    this.home = join(this.root, 'home');
    this.bin = join(this.root, 'bin');
    this.binary = join(this.root, 'kelvorad');
    mkdirSync(this.home);
    mkdirSync(this.bin);
    for (const name of readdirSync(FAKES)) {
      copyFileSync(join(FAKES, name), join(this.bin, name));
      chmodSync(join(this.bin, name), 0o755);
    }
    copyFileSync(BINARY, this.binary);
    chmodSync(this.binary, 0o755);
    if (AS_ROOT) {
      this.uid = Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }));
      const gid = Number(execFileSync('getent', ['group', 'nogroup'], { encoding: 'utf8' }).split(':')[2]);
      chownSync(this.home, this.uid, gid);
    }
    this.stderr = '';
    this.exit = null;
  }

  start() {
    const command = AS_ROOT
      ? ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', this.binary]
      : [this.binary];
    this.child = spawn(command[0], command.slice(1), {
      cwd: this.root,
      env: { PATH: `${this.bin}:/usr/bin:/bin`, HOME: this.home, LANG: 'C.UTF-8' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((done) => {
      this.child.once('exit', (code, signal) => { this.exit = { code, signal }; done(this.exit); });
    });
  }

  log() {
    const dir = join(this.home, 'Library/Logs/Kelvora');
    if (!existsSync(dir)) return '';
    return readdirSync(dir).sort().map((name) => readFileSync(join(dir, name), 'utf8')).join('');
  }

  // The port of the latest start, from its "[port]:" log line.
  port() {
    const ports = [...this.log().matchAll(/\[port\]:(\d+)/g)];
    return ports.length > 0 ? Number(ports[ports.length - 1][1]) : null;
  }

  // Starts the service and waits until it accepts on the port its log names.
  async serve() {
    this.start();
    const port = await waitFor('the [port]: line in the log', () => this.port() ?? (this.exit && 'exited'))
      .catch((error) => { throw new Error(`${error.message}\n${this.describe()}`); });
    assert.notEqual(port, 'exited', `service ended early\n${this.describe()}`);
    await waitFor(`the service to accept on ${port}`, async () => (await portAccepts(port)) || this.exit !== null);
    assert.equal(this.exit, null, `service ended early\n${this.describe()}`);
    return port;
  }

  // The identity the service logged in its Fingerprint block.
  fingerprint() {
    const block =
      /#################\[Fingerprint\]:#################\r\n\[mac\]:(.*)\r\n\[uuid\]:(.*)\r\n\[md5\]:(.*)\r\n/.exec(
        this.log(),
      );
    return block && { mac: block[1], uuid: block[2], md5: block[3] };
  }

  async stop() {
    if (this.child && this.exit === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    return this.exit;
  }

  cleanUp() {
    if (this.child && this.exit === null) this.child.kill('SIGKILL');
    rmSync(this.root, { recursive: true, force: true });
  }

  describe() {
    return `exit ${JSON.stringify(this.exit)}\nstderr:\n${this.stderr}\nlog:\n${this.log()}`;
  }
}

