// The page of korvo serve: the service's downloads, live, through the JSON API under /api/.
// Every text of a download (names, addresses) goes into the page as text, never as markup.
'use strict';

(() => {
  const token = new URLSearchParams(location.search).get('token') || '';
  // Stream addresses carry the token, so that a player (or this page's <video>) can use them.
  const query = token ? '?token=' + encodeURIComponent(token) : '';
  const pollMs = 1000;
  const mapClasses = { 0: 'missing', 1: 'partly', 2: 'held', 3: 'wanted' };

  const $ = (id) => document.getElementById(id);

  // An element with a class and text.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function api(path, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    if (token) headers.Authorization = 'Bearer ' + token;
    const init = Object.assign({ cache: 'no-store' }, options || {}, { headers });
    return fetch(path, init).then((response) =>
      response.json().catch(() => ({})).then((body) => {
        if (!response.ok) {
          throw new Error(body.error || response.status + ' ' + response.statusText);
        }
        return body;
      }));
  }

  function post(path, fields) {
    return api(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields || {}).toString(),
    });
  }

  function size(bytes) {
    if (bytes === undefined) return '–';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? String(value) : value.toFixed(1)) + ' ' + units[unit];
  }

  function showStatus(text, isError) {
    const status = $('status');
    status.textContent = text;
    status.classList.toggle('error', !!isError);
  }

  function fact(label, value, className) {
    const node = el('span', className);
    node.append(el('span', 'label', label), el('span', 'value', value));
    return node;
  }

  // The chunk map as runs of cells of one kind.
  function chunkMap(map) {
    const bar = el('div', 'map');
    bar.setAttribute('role', 'img');
    bar.setAttribute('aria-label', 'chunk map');
    bar.dataset.cells = map;
    for (let at = 0; at < map.length;) {
      let end = at + 1;
      while (end < map.length && map[end] === map[at]) end += 1;
      const run = el('span', mapClasses[map[at]] || 'missing');
      run.style.width = ((end - at) * 100 / map.length) + '%';
      bar.append(run);
      at = end;
    }
    return bar;
  }

  function streamAddress(d) {
    return location.origin + d.stream + query;
  }

  function play(d) {
    const media = el(d.media === 'audio' ? 'audio' : 'video');
    media.controls = true;
    media.preload = 'metadata';
    media.src = d.stream + query;
    $('player-name').textContent = d.name;
    $('player-media').replaceChildren(media);
    $('player').hidden = false;
    media.play().catch(() => {});
  }

  function act(button, work) {
    button.addEventListener('click', () => {
      button.disabled = true;
      work().then(refresh, (error) => showStatus(error.message, true))
        .finally(() => { button.disabled = false; });
    });
  }

  function card(d) {
    const node = el('article', 'download');
    node.dataset.id = d.id;
    node.dataset.state = d.state;
    node.append(el('div', 'name', d.name), el('div', 'source', d.uri));
    const facts = el('div', 'facts');
    const percent = d.size ? Math.floor(d.valid * 100 / d.size) + ' %' : '–';
    facts.append(
      fact('size', size(d.size)),
      fact('held', size(d.valid) + ' (' + percent + ')', 'progress'),
      fact('rate', d.rate === undefined ? '–' : size(d.rate) + '/s'),
      fact('state', d.state + (d.error ? ': ' + d.error : ''), 'state state-' + d.state),
      fact('streams', String(d.streams) + (d.waiting ? ' (' + d.waiting + ' waiting)' : '')));
    node.append(facts, chunkMap(d.map || ''));

    const actions = el('div', 'actions');
    if (d.media) {
      const button = el('button', 'play', 'Play');
      button.type = 'button';
      button.addEventListener('click', () => play(d));
      actions.append(button);
    }
    const pause = el('button', 'pause', d.paused ? 'Resume' : 'Pause');
    pause.type = 'button';
    act(pause, () => post('/api/downloads/' + d.id + (d.paused ? '/resume' : '/pause')));
    const remove = el('button', 'remove', 'Remove');
    remove.type = 'button';
    act(remove, () => (window.confirm('Remove ' + d.name + ' and its files?')
      ? post('/api/downloads/' + d.id + '/remove') : Promise.resolve()));
    const copy = el('button', 'copy', 'Copy stream address');
    copy.type = 'button';
    copy.addEventListener('click', () => {
      const address = streamAddress(d);
      if (navigator.clipboard) {
        navigator.clipboard.writeText(address).then(
          () => showStatus('copied ' + address),
          () => window.prompt('Stream address', address));
      } else {
        window.prompt('Stream address', address);
      }
    });
    actions.append(pause, remove, copy);
    node.append(actions);
    return node;
  }

  function showDownloads(list) {
    $('downloads').replaceChildren(...list.downloads.map(card));
    $('empty').hidden = list.downloads.length !== 0;
  }

  function showCache(cache) {
    $('cache-rows').replaceChildren(...cache.directories.map((d) => {
      const row = el('tr');
      row.append(el('td', 'path', d.path), el('td', 'number', size(d.used)),
        el('td', 'number', d.limit ? size(d.limit) : 'none'));
      return row;
    }));
  }

  let timer = 0;
  function refresh() {
    clearTimeout(timer);
    return Promise.all([api('/api/downloads'), api('/api/cache')])
      .then(([list, cache]) => {
        showDownloads(list);
        showCache(cache);
        showStatus('updated ' + new Date().toLocaleTimeString());
      }, (error) => showStatus('cannot reach korvo serve: ' + error.message, true))
      .finally(() => { timer = setTimeout(refresh, pollMs); });
  }

  $('open').addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    const uri = form.elements.uri.value.trim();
    const result = $('open-result');
    if (!uri) return;
    post(form.getAttribute('action'), { uri }).then((opened) => {
      result.textContent = 'opened ' + opened.name;
      result.classList.remove('error');
      form.elements.uri.value = '';
      refresh();
    }, (error) => {
      result.textContent = error.message;
      result.classList.add('error');
    });
  });
  $('clear').addEventListener('click', () => {
    if (window.confirm('Remove every download no player uses, with its files?')) {
      post('/api/cache/clear').then(refresh, (error) => showStatus(error.message, true));
    }
  });
  $('player-close').addEventListener('click', () => {
    $('player-media').replaceChildren();
    $('player').hidden = true;
  });
  refresh();
})();
