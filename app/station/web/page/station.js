// The station's page: tiles drawn from the server's "state" events, which come at once on
// connecting and on every change. The page asks nothing else of the server and can change nothing.
// Words that the server does not send mirror the station window's (ui/station_window.cpp).
'use strict';

(() => {
  const kLostAfterMs = 12000;  // three heartbeats missed
  const kRetryMs = 2000;

  const $ = (id) => document.getElementById(id);
  let source = null;
  let lastHeard = 0;
  let live = false;
  let retryTimer = null;
  let state = null;
  let receivedAt = 0;
  const tiles = new Map();  // label -> tile element
  const looks = new Map();  // label -> the look last drawn, to announce results only
  let finishedSeen = -1;    // updates finished when the units done last were fetched

  function elapsedText(ms) {
    const seconds = Math.floor(ms / 1000);
    const two = (n) => String(n).padStart(2, '0');
    if (seconds >= 3600) {
      return `${Math.floor(seconds / 3600)}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
    }
    return `${Math.floor(seconds / 60)}:${two(seconds % 60)}`;
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function showLink(isLive, text) {
    live = isLive;
    const link = $('link');
    link.className = isLive ? 'link live' : 'link lost';
    setText(link, text);
    $('tiles').classList.toggle('stale', !isLive);
  }

  function lost() {
    const when = lastHeard ? ` (last heard ${new Date(lastHeard).toLocaleTimeString()})` : '';
    showLink(false, `Lost the station${when}: reconnecting\u2026`);
  }

  function tileFor(slot) {
    let tile = tiles.get(slot.label);
    if (!tile) {
      tile = $('tile').content.firstElementChild.cloneNode(true);
      tile.dataset.label = slot.label;
      tiles.set(slot.label, tile);
    }
    return tile;
  }

  function drawTile(tile, slot, elapsedMs) {
    tile.dataset.state = slot.look;
    if (slot.band) tile.style.setProperty('--band', slot.band);
    if (slot.bandText) tile.style.setProperty('--band-text', slot.bandText);
    tile.setAttribute('aria-label', `slot ${slot.label}: ${slot.stateText}`);
    setText(tile.querySelector('.label'), slot.label);
    setText(tile.querySelector('.port'), `port ${slot.port || '(none)'}`);
    setText(tile.querySelector('.state'), slot.stateText);
    setText(tile.querySelector('.mode'), slot.mode || '');
    tile.querySelector('.fill').style.width = `${slot.progress}%`;
    // The package of the unit on the slot (a station with a packages directory).
    const withPackage = slot.package && slot.package !== 'built-in' && slot.state !== 'empty';
    setText(tile.querySelector('.detail'), withPackage ? `${slot.device} \u2013 package ${slot.package}` : slot.device);
    setText(tile.querySelector('.serial'), slot.serial && slot.state !== 'empty' ? `serial ${slot.serial}` : '');
    setText(tile.querySelector('.elapsed'), elapsedMs === null ? '' : `elapsed ${elapsedText(elapsedMs)}`);
    let texts = slot.shownTexts;
    if (slot.recordError) texts += `\nRecord not written: ${slot.recordError}`;
    setText(tile.querySelector('.texts'), texts);
    setText(tile.querySelector('.next'), slot.next);
  }

  // A screen reader hears each result once, not every step of every update's progress.
  function announce(slots) {
    const said = [];
    for (const slot of slots) {
      const before = looks.get(slot.label);
      looks.set(slot.label, slot.look);
      if (before !== undefined && before !== slot.look && ['ok', 'failed', 'current', 'different', 'unreadable'].includes(slot.look)) {
        said.push(`${slot.label}: ${slot.stateText}`);
      }
    }
    if (said.length) setText($('announce'), said.join('. '));
  }

  function timeOf(utc) {
    const when = new Date(utc);
    return Number.isNaN(when.getTime()) ? '' : when.toLocaleTimeString();
  }

  // One record of the log as a list item: time, slot, serial, outcome and what the update said.
  function unitItem(unit) {
    const item = document.createElement('li');
    item.className = unit.ok ? 'unit ok' : (unit.refused ? 'unit refused' : 'unit failed');
    const outcome = unit.ok ? 'OK' : (unit.refused ? 'REFUSED' : (unit.interrupted ? 'INTERRUPTED' : 'FAILED'));
    const head = document.createElement('span');
    head.className = 'what';
    head.textContent = `${timeOf(unit.endedAt)}  ${unit.slot}  ${unit.serial || '(no serial)'}  ${outcome}`;
    const said = document.createElement('span');
    said.className = 'said';
    said.textContent = (unit.package ? `[${unit.package}] ` : '') + unit.texts.join(' / ');
    item.append(head, said);
    return item;
  }

  async function fetchJson(url) {
    const answer = await fetch(url, { cache: 'no-store' });
    const body = await answer.json();
    if (!answer.ok) throw new Error(body.error || `answer ${answer.status}`);
    return body;
  }

  async function showRecent() {
    try {
      const recent = await fetchJson('/api/v1/recent');
      $('log').hidden = false;
      $('recent').replaceChildren(...recent.units.map(unitItem));
      const { units, firstPass } = recent.yield;
      $('yield').hidden = units === 0;
      setText($('fpy'), units === 0 ? '\u2013' : `${Math.round((100 * firstPass) / units)} %`);
      setText($('fpyBasis'), `${firstPass} of ${units} ${units === 1 ? 'unit' : 'units'}`);
    } catch (error) {
      finishedSeen = -1;  // no log here, or not now: try again with the next change
    }
  }

  async function findSerial(event) {
    event.preventDefault();
    const serial = $('serial').value.trim();
    if (!serial) return;
    try {
      const history = await fetchJson(`/api/v1/history?serial=${encodeURIComponent(serial)}`);
      $('history').replaceChildren(...history.records.map(unitItem));
      const count = history.records.length;
      setText($('historyNote'), count === 0
        ? `No record of ${history.serial} in the station's log.`
        : `${count}${history.more ? '+' : ''} ${count === 1 ? 'record' : 'records'} of ${history.serial}, newest first.`);
    } catch (error) {
      $('history').replaceChildren();
      setText($('historyNote'), error.message);
    }
  }

  function slotElapsed(slot) {
    if (slot.elapsedMs === null) return null;
    // A running update's time goes on between events.
    return slot.state === 'updating' ? slot.elapsedMs + (Date.now() - receivedAt) : slot.elapsedMs;
  }

  function draw() {
    if (!state) return;
    const { summary, slots } = state;
    setText($('title'), summary.station || 'torv-station');
    document.title = summary.updatesFailed > 0
      ? `(${summary.updatesFailed} failed) ${summary.station} \u2013 torv-station`
      : `${summary.station} \u2013 torv-station`;
    const notice = $('notice');
    notice.hidden = !summary.notice;
    setText(notice, summary.notice || '');
    setText($('ok'), String(summary.updatesOk));
    setText($('failed'), String(summary.updatesFailed));
    setText($('current'), String(summary.unitsCurrent || 0));
    $('failed').classList.toggle('bad', summary.updatesFailed > 0);
    // Refused units (no released image for them, nothing written) beside the counts, by reason.
    const refusedCount = summary.updatesRefused || 0;
    $('refusedCount').hidden = !summary.packages && refusedCount === 0;
    setText($('refused'), String(refusedCount));
    setText($('refusedBasis'), Object.entries(summary.refusalsByReason || {})
      .map(([kind, count]) => `${count} ${kind}`).join(', '));
    // The packages in use, the files refused, and whether unsigned packages are trusted.
    const packages = $('packages');
    if (summary.packages) {
      const names = summary.packages.map((p) => `${p.name} ${p.version}` + (p.key ? '' : ' (UNSIGNED)'));
      const lines = [`Packages: ${names.length ? names.join(', ') : 'none valid'}`];
      if (summary.trustUnsigned) lines.push('unsigned packages are trusted by this station\'s setting');
      if (summary.packagesError) lines.push(summary.packagesError);
      for (const refusal of summary.packagesRefused || []) lines.push(`refused: ${refusal}`);
      setText(packages, lines.join('; '));
      packages.classList.toggle('held', (summary.packagesRefused || []).length > 0 || !!summary.packagesError);
    }
    packages.hidden = !summary.packages;
    setText($('perHour'), summary.perHour === null ? '\u2013' : String(summary.perHour));
    setText($('basis'), summary.perHourBasis);

    const status = $('status');
    if (summary.recordError) {
      status.className = 'status error';
      setText(status, `Update records cannot be written (${summary.recordError}): the station starts no update.`);
    } else if (!summary.takingUpdates) {
      status.className = 'status stopping';
      setText(status, 'Stopping: the station starts no new updates.');
    }
    status.hidden = !summary.recordError && summary.takingUpdates;

    // Records written here and not yet in the line's database, and what holds them back.
    const records = $('records');
    const waiting = summary.recordsWaiting || 0;
    const reason = waiting > 0 ? summary.recordsWaitingReason || '' : '';
    // Records the database refused as data, or lines that are no record, are said as well: they
    // never reach it, and must not vanish from sight.
    const refused = summary.recordsRefused || 0;
    const skipped = summary.recordsSkipped || 0;
    const said = [];
    if (waiting > 0) said.push(`${waiting} ${waiting === 1 ? 'record' : 'records'} waiting for the database` + (reason ? `: ${reason}` : ''));
    if (refused > 0) said.push(`${refused} ${refused === 1 ? 'record' : 'records'} refused by the database` +
      (summary.recordsRefusedReason ? `: ${summary.recordsRefusedReason}` : ''));
    if (skipped > 0) said.push(`${skipped} ${skipped === 1 ? 'line' : 'lines'} of the log skipped (not a record)`);
    if (summary.outputs) said.push(summary.outputs);
    records.hidden = said.length === 0;
    records.classList.toggle('held', reason !== '' || refused > 0);
    setText(records, said.join('; '));

    const host = $('tiles');
    $('noSlots').hidden = slots.length > 0;
    slots.forEach((slot, index) => {
      const tile = tileFor(slot);
      drawTile(tile, slot, slotElapsed(slot));
      if (host.children[index] !== tile) host.insertBefore(tile, host.children[index] || null);
    });
    while (host.children.length > slots.length) host.lastElementChild.remove();
    announce(slots);

    const finished = summary.updatesOk + summary.updatesFailed;
    if (finished !== finishedSeen) {
      finishedSeen = finished;
      showRecent();
    }
  }

  function heard() {
    lastHeard = Date.now();
    if (!live) showLink(true, 'Live');
  }

  function connect() {
    retryTimer = null;
    if (source) source.close();
    source = new EventSource('/api/v1/events');
    source.addEventListener('state', (event) => {
      try {
        state = JSON.parse(event.data);
      } catch (error) {
        return;  // a torn event: the next one brings the whole state again
      }
      receivedAt = Date.now();
      heard();
      draw();
    });
    source.addEventListener('ping', heard);
    source.onerror = () => {
      lost();
      // The browser retries by itself after a dropped stream, but not after an error answer.
      if (source.readyState === EventSource.CLOSED && !retryTimer) retryTimer = setTimeout(connect, kRetryMs);
    };
  }

  function tick() {
    setText($('clock'), new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }));
  }

  setInterval(() => {
    tick();
    if (live && Date.now() - lastHeard > kLostAfterMs) {
      // Silent: the network went away without closing the stream.
      lost();
      if (!retryTimer) retryTimer = setTimeout(connect, 0);
    }
    if (state && live && state.slots.some((slot) => slot.state === 'updating')) draw();
  }, 1000);

  $('find').addEventListener('submit', findSerial);
  tick();
  connect();
})();
