'use strict';
// The one table of a call's options against everything that lists them:
// render-job, which reads the same table in C++, the README and index.d.ts.

const test = require('./helpers/limited-test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { ROOT, tempDir, writeJob, header, callInChild } = require('./helpers/common');

// The binary the package loads (a build of the checkout, or a prebuilt one).
const TABLE = require(ROOT)._addon._tool.options;
const RENDER_JOB = path.join(ROOT, 'build-cpp', 'render-job');
const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const dir = tempDir('option-table');

// The lines of a README section, from its heading to the next of its level.
function section(heading) {
  const lines = README.split('\n');
  const start = lines.indexOf(heading);
  assert.notEqual(start, -1, `README has no "${heading}"`);
  const level = heading.match(/^#+ /)[0];
  const end = lines.findIndex((l, i) => i > start && l.startsWith('#') && l.match(/^#+ /)?.[0].length <= level.length);
  return lines.slice(start + 1, end === -1 ? undefined : end);
}

// The body rows of the Markdown tables in some lines, as arrays of cells (an
// escaped bar in a cell read as a bar).
function tableRows(lines) {
  return lines.filter((l) => l.startsWith('| ') && !l.startsWith('|---'))
    .map((l) => l.slice(2, -2).split(' | ').map((cell) => cell.replace(/\\\|/g, '|')))
    .filter((cells) => cells[0] !== 'Key' && cells[0] !== 'Argument');
}

const TYPE_SHOWN = {
  string: 'string', number: 'number', int32: 'number', boolean: 'boolean', maybeBoolean: 'boolean', header: 'object or string',
  bytes: 'bytes or string',
};
const quoted = (row, between) => row.choices.map((c) => `'${c}'`).join(between);

function shownDefault(row) {
  if (row.presence === 'required') return 'required';
  return row.shownDefault !== null ? row.shownDefault : String(row.default);
}

test('the README\'s options table lists every option in the order a call reads them, with its type and default', () => {
  const rows = tableRows(section('### Options'));
  assert.deepEqual(rows.map((r) => r[0]), TABLE.map((o) => `\`${o.name}\``));
  for (const [i, row] of TABLE.entries()) {
    const [, type, shown] = rows[i];
    assert.equal(type, row.kind === 'choice' ? quoted(row, ' or ') : TYPE_SHOWN[row.kind], `${row.name}: type`);
    assert.equal(shown, shownDefault(row), `${row.name}: default`);
  }
});

test('index.d.ts types every option, optional unless required, with its default', () => {
  const file = path.join(ROOT, 'index.d.ts');
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
  const declared = (name) => {
    const found = source.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === name);
    assert.ok(found, `index.d.ts declares ${name}`);
    return found.members.map((m) => [m.name.text, m]);
  };
  // The job in memory, the job as a file, where the picture goes, then the rest.
  const members = new Map([
    declared('JobInMemory')[0], declared('JobFromFile')[0], ...declared('RenderOptions'), ...declared('RenderSettings'),
  ]);
  const TS_TYPE = {
    string: 'string', number: 'number', int32: 'number', boolean: 'boolean', maybeBoolean: 'boolean', header: 'JobHeader | string | null',
    bytes: 'JobBytes',
  };
  assert.deepEqual([...members.keys()], TABLE.map((o) => o.name));
  for (const row of TABLE) {
    const m = members.get(row.name);
    let type = row.kind === 'choice' ? `${quoted(row, ' | ')} | null` : TS_TYPE[row.kind];
    if (row.name === 'machine') type = 'MachineSettings | string | null';
    assert.equal(m.type.getText(source), type, `${row.name}: type`);
    // An option that stands in for a required one is required where it is given.
    const required = row.presence === 'required' || row.insteadOf !== null;
    assert.equal(Boolean(m.questionToken), !required, `${row.name}: optional`);
    const doc = ts.getJSDocCommentsAndTags(m).map((d) => d.getText(source)).join(' ').replace(/\s*\n\s*\*\s*/g, ' ');
    let said = null;
    if (row.shownDefault !== null && row.shownDefault !== '—') said = `Default: ${row.shownDefault}.`;
    else if (row.shownDefault === null && (typeof row.default === 'number' || typeof row.default === 'boolean')) said = `Default ${row.default}.`;
    if (said) assert.ok(doc.includes(said), `${row.name}: "${said}" in ${doc}`);
  }
});

test('the README\'s tool section shows the synopsis of --help and an argument row for every flag of the table', () => {
  const help = spawnSync(process.execPath, [path.join(ROOT, 'bin', 'laser-preview.js'), '--help'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(help.status, 0, help.stderr);
  const synopsis = help.stdout.slice(0, help.stdout.indexOf('\n\n') + 1);
  const tool = section('## The command-line tool');
  assert.ok(tool.join('\n').includes('```\n' + synopsis + '```'), `the README shows\n${synopsis}`);

  const rows = tableRows(tool);
  const wanted = [];
  for (const row of TABLE) {
    if (row.flag && (row.kind === 'boolean' || row.kind === 'maybeBoolean')) wanted.push([`\`${row.flag}\``, `\`${row.name}: true\``]);
    else if (row.flag) wanted.push([`\`${row.flag} ${row.valueName}\``, `\`${row.name}\``, row.want]);
    if (row.offFlag) wanted.push([`\`${row.offFlag}\``, `\`${row.name}: false\``]);
  }
  for (const [flag, option, want] of wanted) {
    const got = rows.find((r) => r[0] === flag);
    assert.ok(got, `a row for ${flag}`);
    assert.equal(got[1], option, `${flag}: option`);
    if (want) assert.equal(got[2], want, `${flag}: what its value must be`);
  }
});

// A value away from the default of every option, and its text for render-job.
const SAMPLES = {
  material: 'no-such-material.png',
  header: JSON.stringify({ renderSize: { x: 0, y: 0, w: 30, h: 30 }, powerFactor: 1 }),
};

function sample(row, input, output) {
  if (row.name === 'input') return input;
  if (row.name === 'output') return output;
  if (row.name in SAMPLES) return SAMPLES[row.name];
  switch (row.kind) {
    case 'boolean': case 'maybeBoolean': return !row.default;
    case 'choice': return row.choices.find((c) => c !== row.default);
    case 'number': return row.default * 2 + 1;
    case 'int32': return row.default * 2 + 1.7; // truncated by both readers
    default: return row.default;
  }
}

test('render-job takes every option as --name value and prints what the call prints, then its result', async (t) => {
  assert.ok(fs.existsSync(RENDER_JOB), 'build-cpp/render-job is built');
  // No header of its own, so that the header option sizes the picture; signed
  // coordinates, so that autoAbs shows.
  const input = writeJob(dir, 'job.nc', ['G90', 'G0 X-4 Y3', 'G1 X-14 Y9 S700 F2000', 'G1 X8 Y20 S300', 'G25 X12 Y12 S900']);
  const output = path.join(dir, 'out.png');
  const cases = [
    ['every option changed', () => true],
    ['every option changed but the bounds pass', (row) => row.name !== 'fastDetectBounds'],
    ['every option at its default', (row) => row.presence === 'required'],
  ];
  for (const [name, changes] of cases) {
    await t.test(name, () => {
      const options = {};
      const argv = [];
      for (const row of TABLE) {
        // The job comes as input here; its bytes are the job option's own tests'.
        if (!changes(row) || row.insteadOf) continue;
        options[row.name] = sample(row, input, output);
        argv.push(`--${row.name}`, String(options[row.name]));
      }
      fs.rmSync(output, { force: true });
      const call = callInChild(JSON.stringify(options));
      const callPng = fs.existsSync(output) ? fs.readFileSync(output) : null;
      fs.rmSync(output, { force: true });
      const r = spawnSync(RENDER_JOB, argv, { encoding: 'latin1', timeout: 60000 });
      assert.equal(r.status, call.value.success ? 0 : 1, r.stderr);
      assert.equal(r.stderr, call.stderr);
      assert.ok(r.stdout.startsWith(call.stdout), `render-job printed\n${r.stdout}\nthe call\n${call.stdout}`);
      const json = r.stdout.slice(call.stdout.length);
      assert.match(json, /^\{[^\n]*\}\n$/, 'one JSON line');
      assert.equal(JSON.stringify(JSON.parse(json)), JSON.stringify(call.value), 'the same result, keys in the same order');
      const jobPng = fs.existsSync(output) ? fs.readFileSync(output) : null;
      assert.deepEqual(jobPng, callPng, 'the same picture');
    });
  }
});

test('render-job refuses what the call would not take, naming the option', async (t) => {
  const input = writeJob(dir, 'typical.gcode', [header({ renderSize: { x: 0, y: 0, w: 10, h: 10 } })]);
  const required = TABLE.filter((o) => o.presence === 'required');
  const cases = [
    [['--input', input], `requires an out filename (--${required[1].name})`],
    [['--output', 'x.png'], `requires an input filename (--${required[0].name})`],
    [['--input', input, '--output', 'x.png', '--density', 'ten'], "--density needs a number, not 'ten'"],
    [['--input', input, '--output', 'x.png', '--clipImage', 'maybe'], "--clipImage needs true or false, not 'maybe'"],
    [['--input', input, '--output', 'x.png', '--frobnicate', '1'], 'unknown option --frobnicate'],
  ];
  for (const [argv, message] of cases) {
    await t.test(message, () => {
      const r = spawnSync(RENDER_JOB, argv, { encoding: 'utf8', cwd: dir, timeout: 60000 });
      assert.equal(r.status, 2);
      assert.equal(r.stdout, '');
      const [first, ...usage] = r.stderr.split('\n');
      assert.equal(first, `render-job: ${message}`);
      for (const row of TABLE) assert.ok(usage.join('\n').includes(`--${row.name} ${row.valueName}`), row.name);
    });
  }
});
