#!/usr/bin/env node
// kelvora-identity: prints the machine identity the local Kelvora service serves, decoded, and
// whether its digest matches. `kelvora-identity --help` says more.
import { main } from '../lib/reader.js';

process.exitCode = await main(process.argv.slice(2), {
  out: (text) => process.stdout.write(`${text}\n`),
  err: (text) => process.stderr.write(`${text}\n`),
});
