// What /proc says about a running process: CPU time used so far, resident
// memory, its descendants. Linux only; every reader throws with the pid when
// the process is gone.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

// Clock ticks per second, the unit of utime and stime in /proc/<pid>/stat.
export const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function read(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch (err) {
    throw new Error(`process ${pid} is gone (${file}: ${err.code})`);
  }
}

// User plus system CPU seconds the process has used (its own threads, not
// its children).
export function cpuSeconds(pid) {
  const stat = read(pid, 'stat');
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. utime and stime are fields 14 and 15 of the whole line.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

// Resident set size in MiB.
export function rssMiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(read(pid, 'status'));
  if (!m) throw new Error(`process ${pid} has no VmRSS (a zombie?)`);
  return Number(m[1]) / 1024;
}

export function commandName(pid) {
  return read(pid, 'comm').trim();
}

function children(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    } catch {
      // The thread ended meanwhile.
    }
  }
  return out;
}

// Every descendant of `pid` (children, their children, ...) with its name.
export function descendants(pid) {
  const out = [];
  const pending = [pid];
  while (pending.length) {
    for (const child of children(pending.pop())) {
      let name = null;
      try {
        name = commandName(child);
      } catch {
        continue;
      }
      out.push({ pid: child, name });
      pending.push(child);
    }
  }
  return out;
}
