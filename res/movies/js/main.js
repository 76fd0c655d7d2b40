// The main movie: window buttons, navigation and the settings page. All data comes
// from the host: getIniData is answered by InitResult, onBrowse by browseResult.
(function () {
  'use strict';

  // colorid indexes this palette; setcolor carries the chosen colour itself.
  var COLOURS = ['#2f6fde', '#13a89e', '#7b5cd6', '#e8772e', '#d9434e', '#4a5568'];
  var SKINS = ['浅色', '深色'];

  var settings = { savePath: '', autostart: false, showflip: false, colorid: 0, skinid: 0, setcolor: '' };

  function $(id) { return document.getElementById(id); }

  function showPage(name) {
    document.querySelectorAll('.page').forEach(function (page) {
      page.classList.toggle('active', page.id === 'page-' + name);
    });
    document.querySelectorAll('.nav-item[data-page]').forEach(function (item) {
      item.classList.toggle('active', item.dataset.page === name);
    });
  }

  function applyLook() {
    var colour = /^#[0-9a-fA-F]{6}$/.test(settings.setcolor) ? settings.setcolor : COLOURS[settings.colorid] || COLOURS[0];
    document.documentElement.style.setProperty('--accent', colour);
    document.body.classList.toggle('skin-dark', settings.skinid === 1);
    document.querySelectorAll('.swatch').forEach(function (swatch, i) {
      swatch.classList.toggle('active', i === settings.colorid);
    });
    document.querySelectorAll('.segment').forEach(function (segment, i) {
      segment.classList.toggle('active', i === settings.skinid);
    });
  }

  function render() {
    $('save-path').value = settings.savePath;
    $('autostart').checked = settings.autostart;
    $('showflip').checked = settings.showflip;
    applyLook();
  }

  function sendGeneral() {
    Lexora.request('generalSet', Lexora.pxp({
      savePath: settings.savePath,
      autostart: String(settings.autostart),
      showfilp: String(settings.showflip),  // the host's spelling
    }));
  }

  function sendUi() {
    Lexora.request('uiSet', Lexora.pxp({
      colorid: String(settings.colorid),
      skinid: String(settings.skinid),
      setcolor: settings.setcolor,
    }));
  }

  function toInt(text) {
    var n = parseInt(text, 10);
    return isNaN(n) ? 0 : n;
  }

  Lexora.on.InitResult = function (payload) {
    var init = Lexora.parseXml(payload);
    var set = init && init.nodeName === 'init' ? init.getElementsByTagName('set')[0] : null;
    if (!set) return;
    settings.savePath = set.getAttribute('savePath') || '';
    settings.autostart = set.getAttribute('autostart') === 'true';
    settings.showflip = set.getAttribute('showflip') === 'true';
    settings.colorid = toInt(set.getAttribute('colorid'));
    settings.skinid = toInt(set.getAttribute('skinid'));
    settings.setcolor = set.getAttribute('setcolor') || '';
    render();
    Lexora.request('debug', 'main: settings shown');
  };

  // The chosen folder, or an empty text when the picker was cancelled.
  Lexora.on.browseResult = function (folder) {
    if (!folder) return;
    settings.savePath = folder;
    render();
    sendGeneral();
  };

  function buildChoices() {
    COLOURS.forEach(function (colour, i) {
      var swatch = document.createElement('button');
      swatch.className = 'swatch';
      swatch.style.background = colour;
      swatch.addEventListener('click', function () {
        settings.colorid = i;
        settings.setcolor = colour;
        applyLook();
        sendUi();
      });
      $('colours').appendChild(swatch);
    });
    SKINS.forEach(function (label, i) {
      var segment = document.createElement('button');
      segment.className = 'segment';
      segment.textContent = label;
      segment.addEventListener('click', function () {
        settings.skinid = i;
        applyLook();
        sendUi();
      });
      $('skins').appendChild(segment);
    });
  }

  function wire() {
    $('titlebar').addEventListener('mousedown', function (e) {
      if (e.button === 0 && !e.target.closest('.window-buttons')) Lexora.request('startMove');
    });
    $('btn-minimize').addEventListener('click', function () { Lexora.request('miniWindow'); });
    $('btn-close').addEventListener('click', function () { Lexora.request('closeWindow'); });

    document.querySelectorAll('.nav-item').forEach(function (item) {
      item.addEventListener('click', function (e) {
        e.preventDefault();
        if (item.dataset.action === 'about') {
          Lexora.request('toabout');
          return;
        }
        showPage(item.dataset.page);
        if (item.dataset.page === 'settings') Lexora.request('toSetting');
      });
    });

    $('btn-browse').addEventListener('click', function () { Lexora.request('onBrowse', '1'); });
    $('autostart').addEventListener('change', function () {
      settings.autostart = this.checked;
      sendGeneral();
    });
    $('showflip').addEventListener('change', function () {
      settings.showflip = this.checked;
      sendGeneral();
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    buildChoices();
    wire();
    // The library page comes later; until then the movie opens on the settings.
    showPage('settings');
    render();
    Lexora.request('getIniData');
  });
})();
