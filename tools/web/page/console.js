// The console's page: reads the program's state and event stream, draws each controller's
// values, and sends the commands. Every value is checked by the program, against the library's
// limits; the page only shows them.
'use strict';

const TOKEN_HEADER = 'X-Zentravo-Token';
const TRACE_ROWS = 200;
const RECORD_LIMIT = 200000;

const $ = (id) => document.getElementById(id);
let state = null;
const controllers = new Map();  // slave -> {data, chart, values, outcome, card}
const recorded = [];            // every sample, for the CSV

function headers(json) {
  const h = {};
  const token = sessionStorage.getItem('zentravo-token');
  if (token) h[TOKEN_HEADER] = token;
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

function say(text, error) {
  const m = $('message');
  m.textContent = text;
  m.className = error ? 'error' : '';
}

async function post(path, body) {
  let response;
  try {
    response = await fetch(path, { method: 'POST', headers: headers(true), body: JSON.stringify(body) });
  } catch (e) {
    say('the console does not answer: ' + e.message, true);
    return null;
  }
  const answer = await response.json().catch(() => ({ ok: false, error: 'HTTP ' + response.status }));
  if (!answer.ok) say(answer.error || 'HTTP ' + response.status, true);
  return answer;
}

// A number the way the program reads it: an integer stays a number, anything else goes as typed
// so that the program's refusal names it.
function value(id) {
  const text = $(id).value.trim();
  if (/^[+-]?\d+$/.test(text) && Number.isSafeInteger(Number(text))) return Number(text);
  if (/^0x[0-9a-f]+$/i.test(text)) return parseInt(text, 16);
  return text;
}

// In broker mode the controllers are the bridges', by name, and the badge is the broker's.
const brokerMode = () => Boolean(state && state.broker);
const nameOf = (slave) => (brokerMode() ? slave : 'slave ' + slave);

function showLine(line, detail) {
  const badge = $('line');
  badge.textContent = (brokerMode() ? 'broker ' : 'line ') + line + (detail ? ': ' + detail : '');
  badge.className = 'badge ' + line;
}

function chartSize(card) {
  return { width: Math.max(300, card.clientWidth - 10), height: 180 };
}

function addController(slave) {
  if (controllers.has(slave)) return;
  const card = document.createElement('div');
  card.className = 'controller';
  card.id = 'controller-' + slave;
  card.dataset.samples = '0';
  card.innerHTML = `<h3><span class="name"></span><span class="link"></span><span class="values"></span><span class="outcome"></span></h3><div class="chart"></div>`;
  card.querySelector('.name').textContent = nameOf(slave);
  card.querySelector('.outcome').id = 'outcome-' + slave;
  $('controllers').appendChild(card);
  const data = [[], [], [], []];
  const chart = new uPlot({
    ...chartSize(card),
    scales: { x: { time: false }, pct: {} },
    axes: [{ label: 's' }, { label: 'position' }, { side: 1, scale: 'pct', label: 'speed, current', grid: { show: false } }],
    series: [{ label: 't' },
             { label: 'position', stroke: '#1f5fbf', width: 2 },
             { label: 'speed', stroke: '#1f7a3a', scale: 'pct' },
             { label: 'current', stroke: '#c2410c', scale: 'pct' }],
  }, data, card.querySelector('.chart'));
  controllers.set(slave, { data, chart, card, values: card.querySelector('.values'), outcome: card.querySelector('.outcome'), link: card.querySelector('.link'), count: 0 });

  const box = document.createElement('label');
  const tick = document.createElement('input');
  tick.type = 'checkbox';
  tick.className = 'motion-slave';
  tick.value = slave;
  tick.disabled = !state.commands;
  box.append(tick, ' ' + nameOf(slave));
  $('motion-slaves').appendChild(box);
  if (!brokerMode()) {
    const option = document.createElement('option');
    option.value = option.textContent = slave;
    $('reg-slave').appendChild(option);
  }
}

function heardOf(slave) {
  addController(slave);
  if (!document.querySelector('.motion-slave:checked')) {
    const first = document.querySelector('.motion-slave');
    if (first) first.checked = true;
  }
  updateButtons();
}

// A bridge's controller: online or not (its bridge's connection), and a status that carries an error.
function showLink(slave, online, error) {
  const c = controllers.get(slave);
  if (!c) return;
  if (online !== undefined) c.online = online;
  if (error !== undefined) c.error = error;
  let text = c.online === false ? 'offline' : c.online ? 'online' : '';
  if (c.error) text += (text ? ', ' : '') + 'error: ' + c.error;
  c.link.textContent = text;
  c.link.className = 'link ' + (c.error || c.online === false ? 'lost' : 'connected');
  c.card.dataset.online = String(c.online);
}

let drawPending = false;
function draw() {
  if (drawPending || $('pause').checked) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    for (const c of controllers.values()) c.chart.setData(c.data);
  });
}

function sample(e) {
  // A bridge's controller first heard of between the page's state and its stream.
  if (brokerMode() && !controllers.has(e.slave)) heardOf(e.slave);
  const c = controllers.get(e.slave);
  if (!c) return;
  const t = e.t / 1000;
  c.data[0].push(t); c.data[1].push(e.position); c.data[2].push(e.speed); c.data[3].push(e.current);
  const from = t - Number($('window').value);
  let drop = 0;
  while (drop < c.data[0].length && c.data[0][drop] < from) drop++;
  if (drop > 0) for (const column of c.data) column.splice(0, drop);
  c.count++;
  c.card.dataset.samples = String(c.count);
  c.card.dataset.position = String(e.position);
  c.values.textContent = `position ${e.position}  speed ${e.speed}  current ${e.current}`;
  if (recorded.length < RECORD_LIMIT) recorded.push([t.toFixed(3), e.slave, e.position, e.speed, e.current]);
  draw();
}

function frame(e) {
  if ($('trace-pause').checked) return;
  const body = $('trace').tBodies[0];
  const row = body.insertRow(0);
  if (e.error) row.className = 'error';
  row.insertCell().textContent = (e.t / 1000).toFixed(3);
  row.insertCell().textContent = e.error ? '!' : e.dir === 'tx' ? '→' : '←';
  row.insertCell().textContent = e.error ? (e.slave ? 'slave ' + e.slave + ': ' : '') + e.error : e.hex;
  while (body.rows.length > TRACE_ROWS) body.deleteRow(-1);
}

function settle(e) {
  const c = controllers.get(e.slave);
  if (!c) return;
  let text = e.result + ' at ' + e.position;
  if (e.result !== 'reached') text += ', target ' + e.target;
  c.outcome.textContent = text + ', current ' + e.current;
  c.outcome.className = 'outcome ' + e.result.replace(' ', '-');
}

// "1-5, 9": every number of each range; anything else goes as typed, for the program to refuse.
function numberList(id) {
  const list = [];
  for (const part of $(id).value.split(',').map((p) => p.trim()).filter((p) => p !== '')) {
    const range = /^(\d+)\s*-\s*(\d+)$/.exec(part);
    if (range && Number(range[2]) - Number(range[1]) < 256) {
      for (let n = Number(range[1]); n <= Number(range[2]); n++) list.push(n);
    } else {
      list.push(/^\d+$/.test(part) ? Number(part) : part);
    }
  }
  return list;
}

function scanFoundRow(f) {
  const row = $('scan-table').tBodies[0].insertRow();
  row.insertCell().textContent = f.slave;
  row.insertCell().textContent = f.setting;
  row.insertCell().textContent = f.position !== undefined ? 'position ' + f.position : 'Modbus exception ' + f.exception;
}

function showScanEnd(e) {
  $('scan-table').tBodies[0].replaceChildren();
  for (const f of e.found) scanFoundRow(f);
  const refused = e.refused.map((r) => `cannot scan at ${r.frame} on this line (${r.bauds.join(', ')} bit/s): ${r.reason}`);
  $('scan-refused').textContent = refused.join('\n');
  $('scan-refused').hidden = refused.length === 0;
  let text = e.stopped ? 'scan stopped' : 'scan done';
  text += ': ' + (e.found.length === 0 ? 'no controller answered' : e.found.length + ' found');
  if (e.error) text += '; ' + e.error;
  $('scan-status').textContent = text;
  $('scan-status').className = e.error ? 'error' : '';
  $('scan-progress').hidden = true;
  scanControls(false);
}

function scanControls(running) {
  $('scan-start').disabled = !state.commands || running;
  $('scan-stop').disabled = !state.commands || !running;
}

function scanEvent(e) {
  if (e.state === 'running') {
    scanControls(true);
    const p = $('scan-progress');
    p.hidden = false;
    p.max = e.settings * e.count;
    p.value = (e.settingIndex - 1) * e.count + e.index;
    $('scan-status').textContent = `scanning ${e.setting}: slave ${e.slave}, ${e.index} of ${e.count}; ${e.found} found`;
    $('scan-status').className = '';
  } else if (e.state === 'found') {
    scanFoundRow(e);
  } else if (e.state === 'ended') {
    showScanEnd(e);
  }
}

async function startScan() {
  say('');
  const parities = [...document.querySelectorAll('#scan-parities input:checked')].map((box) => box.value);
  const body = { slaves: numberList('scan-slaves') };
  if (!state.network) {
    body.bauds = numberList('scan-bauds');
    body.parities = parities;
  }
  const answer = await post('/api/scan', body);
  if (answer && answer.ok) {
    $('scan-table').tBodies[0].replaceChildren();
    $('scan-refused').hidden = true;
    $('scan-status').textContent = 'scan started';
    scanControls(true);
  }
}

async function stopScan() {
  await post('/api/scan/stop', {});
}

function handle(e) {
  switch (e.type) {
    case 'scan': return scanEvent(e);
    case 'sample': return sample(e);
    case 'frame': return frame(e);
    case 'settle': return settle(e);
    case 'line': return showLine(e.state, e.detail);
    case 'controller': return heardOf(e.slave);
    case 'online': return showLink(e.slave, e.online, undefined);
    case 'error': return showLink(e.slave, undefined, e.error);
    case 'move':
      for (const slave of e.slaves) {
        const c = controllers.get(slave);
        if (c) { c.outcome.textContent = 'moving to ' + e.target; c.outcome.className = 'outcome moving'; }
      }
  }
}

// The event stream, read with fetch so that it carries the token; read again after a break.
async function listen() {
  for (;;) {
    try {
      const response = await fetch('/api/events', { headers: headers(false) });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value: chunk, done } = await reader.read();
        if (done) break;
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          if (block.startsWith('data: ')) handle(JSON.parse(block.slice(6)));
        }
      }
    } catch (e) {
      showLine('unknown', 'the console does not answer');
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

function checkedSlaves() {
  return [...document.querySelectorAll('.motion-slave:checked')].map((box) => (brokerMode() ? box.value : Number(box.value)));
}

function updateButtons() {
  const n = checkedSlaves().length;
  const off = !state.commands;
  $('start-one').disabled = off || n !== 1;
  $('start-together').disabled = off || n < 2;
}

async function start(event) {
  say('');
  const slaves = checkedSlaves();
  const body = { slaves, position: value('position'), speed: value('speed'), force: value('force') };
  if (!brokerMode()) {
    body.a = value('a');
    body.b = value('b');
  } else if (event.target.id === 'start-together') {
    body.together = $('together-group').value.trim();
  }
  const answer = await post('/api/move', body);
  if (!answer || !answer.ok) return;
  if (brokerMode()) say((answer.together ? 'started together: ' : 'started: ') + slaves.join(', ') + ' to ' + answer.target + ' (command ' + answer.id + ')');
  else say((answer.together ? 'started together: slaves ' : 'started: slave ') + slaves.join(', ') + ' to ' + answer.target);
}

// What the bridges' topics do not carry: the controls are off and say why.
function showUnavailable() {
  for (const id of ['scan', 'registers', 'trace']) {
    const note = $(id + '-unavailable');
    note.textContent = state.unavailable;
    note.hidden = false;
  }
  $('scan').disabled = $('registers').disabled = true;
  $('trace').hidden = $('trace-pause').disabled = true;
  $('a').disabled = $('b').disabled = true;
  $('together-box').hidden = false;
  const l = state.limits;
  $('limits').textContent = `position ${l.position.low} to ${l.position.high}; speed and force ${l.speed.low} to ${l.speed.high} %; A and B are the bridge's own; Start together names a group of the bridge`;
}

function registerRow(reg, v) {
  const row = $('reg-table').tBodies[0].insertRow();
  row.insertCell().textContent = '0x' + reg.toString(16).toUpperCase().padStart(4, '0');
  row.insertCell().textContent = '0x' + v.toString(16).toUpperCase().padStart(4, '0');
  row.insertCell().textContent = v;
  row.insertCell().textContent = v >= 0x8000 ? v - 0x10000 : '';
}

async function readRegisters() {
  say('');
  const answer = await post('/api/registers/read', { slave: Number($('reg-slave').value), register: value('reg'), count: value('reg-count') });
  if (!answer || !answer.ok) return;
  $('reg-table').tBodies[0].replaceChildren();
  answer.values.forEach((v, i) => registerRow(answer.register + i, v));
}

async function writeRegister() {
  say('');
  const slave = Number($('reg-slave').value);
  const reg = value('reg');
  const v = value('reg-value');
  if (!confirm(`Write ${v} to register ${$('reg').value} of slave ${slave}?`)) return;
  const answer = await post('/api/registers/write', { slave, register: reg, value: v });
  if (answer && answer.ok) say(`slave ${slave}: register 0x${answer.register.toString(16).toUpperCase().padStart(4, '0')} = ${answer.value}`);
}

function downloadCsv() {
  const lines = ['time_s,slave,position,speed,current', ...recorded.map((r) => r.join(','))];
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([lines.join('\n') + '\n'], { type: 'text/csv' }));
  link.download = 'zentravo-samples.csv';
  link.click();
  URL.revokeObjectURL(link.href);
}

async function load() {
  const response = await fetch('/api/state', { headers: headers(false) });
  if (response.status === 401) {
    $('token-box').hidden = false;
    say('this console needs its token', true);
    return;
  }
  state = await response.json();
  $('token-box').hidden = true;
  $('port').textContent = state.port;
  $('simulated').hidden = !state.simulated;
  $('commands').textContent = state.commands ? 'commands on' : 'commands off';
  $('commands').className = 'badge ' + (state.commands ? 'connected' : 'off');
  $('commands-off').hidden = state.commands;
  showLine(state.line, '');
  for (const field of ['speed', 'force', 'a', 'b']) $(field).value = state.defaults[field];
  const l = state.limits;
  $('limits').textContent = `position ${l.position.low} to ${l.position.high}; speed and force ${l.speed.low} to ${l.speed.high} %; A and B ${l.a.low} to ${l.a.high}`;
  for (const slave of state.slaves) addController(slave);
  for (const c of state.controllers || []) showLink(c.name, c.online === null ? undefined : c.online, c.error);
  const first = document.querySelector('.motion-slave');
  if (first) first.checked = true;
  for (const control of document.querySelectorAll('#motion input, #motion button, #reg-value, #reg-write')) control.disabled = !state.commands;
  if (brokerMode()) showUnavailable();
  updateButtons();
  $('scan-bauds').disabled = $('scan-parities').hidden = state.network;
  if (state.scan) showScanEnd(state.scan);
  if (!brokerMode()) scanControls(state.scanning);
  listen();
}

$('token-use').addEventListener('click', () => { sessionStorage.setItem('zentravo-token', $('token').value); load(); });
$('motion-slaves').addEventListener('change', updateButtons);
$('start-one').addEventListener('click', start);
$('start-together').addEventListener('click', start);
$('reg-read').addEventListener('click', readRegisters);
$('reg-write').addEventListener('click', writeRegister);
$('csv').addEventListener('click', downloadCsv);
$('scan-start').addEventListener('click', startScan);
$('scan-stop').addEventListener('click', stopScan);
$('pause').addEventListener('change', draw);
window.addEventListener('resize', () => { for (const c of controllers.values()) c.chart.setSize(chartSize(c.card)); });
load();
