// A generated tree of projects for the end-to-end tests, and what the tests
// need to check the disk against it: sizes by the program's rule, a picture
// of every entry with its bytes, and the program's size format.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, ftruncateSync, lstatSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

// Entry kinds of a tree description (relative path -> entry).
export const real = (bytes) => ({ type: 'file', bytes });
// A file with a logical length but no data blocks: large sizes cost no disk.
export const sparse = (bytes) => ({ type: 'sparse', bytes });
export const link = (target) => ({ type: 'link', target });

// Deterministic, position-dependent content, so a file that is truncated,
// swapped or rewritten does not hash the same.
function content(relPath, bytes) {
  const seed = createHash('sha256').update(relPath).digest();
  const out = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i += 32) {
    createHash('sha256').update(seed).update(String(i)).digest().copy(out, i);
  }
  return out;
}

// Writes `entries` below `root` (created if missing).
export function makeTree(root, entries) {
  mkdirSync(root, { recursive: true });
  for (const [rel, entry] of Object.entries(entries)) {
    const full = path.join(root, rel);
    mkdirSync(path.dirname(full), { recursive: true });
    if (entry.type === 'link') {
      symlinkSync(entry.target, full);
    } else if (entry.type === 'sparse') {
      const fd = openSync(full, 'w');
      ftruncateSync(fd, entry.bytes);
      closeSync(fd);
    } else if (entry.type === 'dir') {
      mkdirSync(full, { recursive: true });
    } else {
      writeFileSync(full, content(rel, entry.bytes));
    }
  }
}

// The size of the directory `rel` by the program's rule: logical lengths of
// the regular files below it; links are neither followed nor counted.
export function sizeOf(entries, rel) {
  let total = 0;
  for (const [p, entry] of Object.entries(entries)) {
    if (p.startsWith(`${rel}/`) && entry.type !== 'link') total += entry.bytes;
  }
  return total;
}

// Every entry below `root` (links not followed): relative path -> what it is
// and, for files, a hash of every byte. Directories listed in `skip` appear
// as themselves but their contents are not read.
export function snapshot(root, { skip = [] } = {}) {
  const found = new Map();
  const walk = (rel) => {
    for (const name of readdirSync(path.join(root, rel)).sort()) {
      const childRel = rel ? `${rel}/${name}` : name;
      const full = path.join(root, childRel);
      const st = lstatSync(full);
      if (st.isSymbolicLink()) {
        found.set(childRel, `link -> ${readlinkSync(full)}`);
      } else if (st.isDirectory()) {
        found.set(childRel, 'dir');
        if (!skip.includes(childRel)) walk(childRel);
      } else {
        const hash = createHash('sha256').update(readFileSync(full)).digest('hex');
        found.set(childRel, `file ${st.size} ${hash}`);
      }
    }
  };
  walk('');
  return found;
}

// `map` without `rel` and everything below it.
export function without(map, ...rels) {
  return new Map([...map].filter(([p]) => !rels.some((r) => p === r || p.startsWith(`${r}/`))));
}

// The program's size text: binary units, GB with two decimals, MB with one,
// KB with none, halves rounding up. Exact for the sizes these tests use
// (divisions by powers of two, integers below 2^53).
export function fmtSize(bytes) {
  const scaled = (unit, decimals) => {
    const factor = 10 ** decimals;
    const q = Math.floor((bytes * factor) / unit + 0.5);
    if (decimals === 0) return String(q);
    return `${Math.floor(q / factor)}.${String(q % factor).padStart(decimals, '0')}`;
  };
  if (bytes >= 2 ** 30) return `${scaled(2 ** 30, 2)} GB`;
  if (bytes >= 2 ** 20) return `${scaled(2 ** 20, 1)} MB`;
  if (bytes >= 2 ** 10) return `${scaled(2 ** 10, 0)} KB`;
  return `${bytes} B`;
}

// `chattr +i` / `-i`: an immutable file stops even root from removing the
// directory that holds it.
export function setImmutable(file, on) {
  execFileSync('chattr', [on ? '+i' : '-i', file], { stdio: 'pipe' });
}
