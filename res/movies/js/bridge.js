// The bridge every movie uses to talk to its host window.
//
// Movie -> host: Lexora.request(name, argText) posts one request text,
//   <invoke name="NAME" returntype="xml"><arguments><string>ARG</string></arguments></invoke>
// (no <string> when argText is undefined). Commands that take named arguments get
// an argument document made with Lexora.pxp({...}) as their argText.
//
// Host -> movie: the host runs window.__lexoraCall(callText) with a call of the same
// shape; the function named by the invoke element is looked up in Lexora.on and
// called with the texts of the string elements. Register handlers in Lexora.on before
// the first request: the host may answer at once.
(function () {
  'use strict';

  // Characters below U+0020 travel as character references, as the host writes them.
  function escapeControls(text) {
    return text.replace(/[\u0000-\u001f]/g, function (c) {
      var hex = c.charCodeAt(0).toString(16).toUpperCase();
      return '&#x' + (hex.length < 2 ? '0' : '') + hex + ';';
    });
  }

  function escapeText(value) {
    var text = String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    return escapeControls(text);
  }

  function escapeAttribute(value) {
    return escapeText(value).replace(/"/g, '&quot;').replace(/'/g, '&apos;');
  }

  // An XML 1.0 parser rejects most control characters, raw or as references, which
  // the host's escaping produces for such bytes in a value (a book title, a path); they
  // become U+FFFD so the rest of the text still arrives. A bare "&" (a folder named
  // "R&D" in a value put in unescaped) is taken as a literal ampersand for the same
  // reason.
  function repairXml(text) {
    return text
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, '\ufffd')
      .replace(/&#x(0*[0-8bBcCeEfF]|0*1[0-9a-fA-F]);/g, '&#xFFFD;')
      .replace(/&#(0*[0-8]|0*1[1-24-9]|0*2[0-9]|0*3[01]);/g, '&#xFFFD;')
      .replace(/&(?!#x[0-9a-fA-F]+;|#[0-9]+;|amp;|lt;|gt;|quot;|apos;)/g, '&amp;');
  }

  // Parses an XML text (a call, or a payload inside one); the root element, or null
  // when it is not well-formed.
  function parseXml(text) {
    var doc = new DOMParser().parseFromString(repairXml(String(text)), 'application/xml');
    if (doc.getElementsByTagName('parsererror').length > 0) return null;
    return doc.documentElement;
  }

  function childElements(element, name) {
    var out = [];
    for (var node = element ? element.firstChild : null; node; node = node.nextSibling) {
      if (node.nodeType === 1 && node.nodeName === name) out.push(node);
    }
    return out;
  }

  // The text of a string argument. Some answers carry their payload as XML inside the
  // string element rather than escaped; the movie then gets that XML as text, so every
  // handler parses its payload the same way.
  function argumentText(element) {
    for (var node = element.firstChild; node; node = node.nextSibling) {
      if (node.nodeType === 1) {
        var serializer = new XMLSerializer();
        var text = '';
        for (var n = element.firstChild; n; n = n.nextSibling) text += serializer.serializeToString(n);
        return text;
      }
    }
    return element.textContent;
  }

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lexora;

  function post(text) {
    if (handler) {
      handler.postMessage(text);
    } else {
      // Opened in a plain browser for a look at the layout: show what would be sent.
      console.log('[lexora] ' + text);
    }
  }

  var Lexora = {
    // Handlers of host calls by callback name, for example Lexora.on.InitResult.
    on: {},
    // Handlers that take their single argument still escaped as it is in the call
    // (decode values with Lexora.decodeText); tried before Lexora.on.
    onRaw: {},
    // Handlers that draw early from the first part of a long call (see preview).
    onPreview: {},
    decodeText: decodeText,

    request: function (name, argText) {
      var text = '<invoke name="' + escapeAttribute(name) + '" returntype="xml"><arguments>';
      if (argText !== undefined) text += '<string>' + escapeText(argText) + '</string>';
      post(text + '</arguments></invoke>');
    },

    // <pxp a="..." b="..."/> from an object of attribute values (null gives "").
    pxp: function (attrs) {
      var text = '<pxp';
      Object.keys(attrs || {}).forEach(function (key) {
        var value = attrs[key];
        text += ' ' + key + '="' + escapeAttribute(value === undefined || value === null ? '' : value) + '"';
      });
      return text + '/>';
    },

    parseXml: parseXml,
  };

  var ENTITY_TEXT = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

  // The text of a string element as the XML parser gives it after repairXml: the five
  // entities and character references decoded, characters XML does not allow as
  // U+FFFD, a bare "&" kept.
  function decodeText(text) {
    if (text.indexOf('&') < 0 && !/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/.test(text)) return text;
    if (text.indexOf('&#') < 0 && !/[\u0000-\u001f]/.test(text)) {
      // The common case of a long list: plain replacements run far faster than one
      // expression with a function. "&amp;" goes last, so "&amp;lt;" stays "&lt;".
      return text.replaceAll('&lt;', '<').replaceAll('&gt;', '>').replaceAll('&quot;', '"')
        .replaceAll('&apos;', "'").replaceAll('&amp;', '&');
    }
    return text.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);|[\u0000-\u0008\u000b\u000c\u000e-\u001f]|\r\n?/g,
      function (all, name) {
        if (all.charAt(0) === '\r') return '\n';
        if (!name) return '\ufffd';
        if (name.charAt(0) !== '#') return ENTITY_TEXT[name];
        var code = name.charAt(1) === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        if (code === 9 || code === 10 || code === 13) return String.fromCharCode(code);
        if (code < 32 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code === 0xfffe || code === 0xffff)
          return '\ufffd';
        return String.fromCodePoint(code);
      });
  }

  // A long call's text kept as the UTF-8 bytes it came in: half the memory of the same
  // text as a string (its Chinese makes a string two bytes a character), and nothing is
  // decoded until it is read. It answers the string members a list reader uses, by
  // byte positions, for marks of plain ASCII: indexOf, lastIndexOf, startsWith, slice (a
  // decoded string) and length; sub gives a part of it without copying.
  var utf8 = new TextDecoder('utf-8');
  var anchors = {};

  function Utf8Text(bytes) {
    this.bytes = bytes;
    this.length = bytes.length;
  }

  // The byte a mark is looked for by: its last letter, which turns up far less often
  // in a list than its "&" or quotes.
  function anchorOf(mark) {
    if (anchors[mark] === undefined) {
      var k = mark.length - 1;
      while (k > 0 && !/[A-Za-z]/.test(mark.charAt(k))) k--;
      anchors[mark] = /[A-Za-z]/.test(mark.charAt(k)) ? k : mark.length - 1;
    }
    return anchors[mark];
  }

  Utf8Text.prototype.startsWith = function (mark, at) {
    var b = this.bytes;
    var pos = Math.min(b.length, Math.max(0, Math.floor(at) || 0));
    if (pos + mark.length > b.length) return false;
    for (var j = 0; j < mark.length; j++) if (b[pos + j] !== mark.charCodeAt(j)) return false;
    return true;
  };

  Utf8Text.prototype.indexOf = function (mark, from) {
    var b = this.bytes;
    var start = Math.max(0, Math.floor(from) || 0);
    if (!mark.length) return Math.min(start, b.length);
    var k = anchorOf(mark);
    var code = mark.charCodeAt(k);
    for (var i = b.indexOf(code, start + k); i >= 0; i = b.indexOf(code, i + 1)) {
      if (i - k + mark.length > b.length) return -1;
      if (this.startsWith(mark, i - k)) return i - k;
    }
    return -1;
  };

  Utf8Text.prototype.lastIndexOf = function (mark, from) {
    var b = this.bytes;
    var last = b.length - mark.length;
    var start = from === undefined ? last : Math.min(last, Math.max(0, Math.floor(from) || 0));
    if (start < 0) return -1;
    if (!mark.length) return start;
    var k = anchorOf(mark);
    var code = mark.charCodeAt(k);
    for (var i = b.lastIndexOf(code, start + k); i >= k; i = b.lastIndexOf(code, i - 1)) {
      if (this.startsWith(mark, i - k)) return i - k;
    }
    return -1;
  };

  Utf8Text.prototype.slice = function (from, to) { return utf8.decode(this.bytes.subarray(from, to)); };
  Utf8Text.prototype.sub = function (from, to) { return new Utf8Text(this.bytes.subarray(from, to)); };
  Utf8Text.prototype.toString = function () { return this.slice(0); };

  Lexora.Utf8Text = Utf8Text;

  // The part of a text from `from` to `to`: a string's slice, an Utf8Text's sub.
  Lexora.subText = function (text, from, to) {
    return text instanceof Utf8Text ? text.sub(from, to) : text.slice(from, to);
  };

  // A call as the host builds it, read with plain string search: a list of 100,000
  // books is some 40 MB, far too much to go through an XML parser. {name, args} with
  // the texts of the string elements still escaped, or null for anything else (a payload carried as XML inside a string element among
  // them), which then takes the parser's way.
  var CALL_HEAD = '<invoke name="';
  var CALL_REST = '" returntype="xml"><arguments>';
  var CALL_TAIL = '</arguments></invoke>';
  function quickCall(text) {
    if (!text.startsWith(CALL_HEAD)) return null;
    var nameEnd = text.indexOf('"', CALL_HEAD.length);
    if (nameEnd < 0 || !text.startsWith(CALL_REST, nameEnd)) return null;
    var name = text.slice(CALL_HEAD.length, nameEnd);
    if (/[<>&']/.test(name)) return null;
    var args = [];
    for (var pos = nameEnd + CALL_REST.length; ;) {
      if (text.startsWith(CALL_TAIL, pos)) return pos + CALL_TAIL.length === text.length ? { name: name, args: args } : null;
      if (!text.startsWith('<string>', pos)) return null;
      var close = text.indexOf('<', pos + 8);
      if (close < 0 || !text.startsWith('</string>', close)) return null;
      args.push(text.slice(pos + 8, close));
      pos = close + 9;
    }
  }

  // Runs table[name] with args if the table has that handler; a handler's own failure
  // is logged and stops nothing else. Whether a handler was there to take the call.
  function runHandler(table, name, args, what) {
    var fn = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
    if (typeof fn !== 'function') return false;
    try {
      fn.apply(table, args);
    } catch (e) {
      console.error('[lexora] ' + what + ': ' + e);
    }
    return true;
  }

  function run(name, args) {
    return runHandler(Lexora.on, name, args, name);
  }

  // A long call kept as bytes: its one string argument as an Utf8Text over the same
  // bytes, or null for any other shape.
  function quickUtf8Call(text) {
    if (!text.startsWith(CALL_HEAD, 0)) return null;
    var nameEnd = text.indexOf('"', CALL_HEAD.length);
    if (nameEnd < 0 || !text.startsWith(CALL_REST, nameEnd)) return null;
    var name = text.slice(CALL_HEAD.length, nameEnd);
    if (/[<>&']/.test(name)) return null;
    var open = nameEnd + CALL_REST.length;
    if (!text.startsWith('<string>', open)) return null;
    var close = text.indexOf('<', open + 8);
    if (close < 0 || !text.startsWith('</string>' + CALL_TAIL, close) ||
        close + 9 + CALL_TAIL.length !== text.length) return null;
    return { name: name, arg: text.sub(open + 8, close) };
  }

  function handle(callText) {
    if (callText instanceof Utf8Text) {
      var long = quickUtf8Call(callText);
      if (long && runHandler(Lexora.onRaw, long.name, [long.arg], long.name)) return true;
      // Any other call, or one no raw handler takes, is read as a string after all.
      callText = callText.toString();
    }
    var quick = quickCall(String(callText));
    if (quick) {
      // A handler in Lexora.onRaw takes its one argument as it came (escaped) and reads
      // only what it needs; everything else gets the texts.
      if (quick.args.length === 1 && runHandler(Lexora.onRaw, quick.name, quick.args, quick.name)) return true;
      return run(quick.name, quick.args.map(decodeText));
    }
    var root = parseXml(callText);
    if (!root || root.nodeName !== 'invoke') return false;
    var name = root.getAttribute('name') || '';
    var args = [];
    childElements(root, 'arguments').slice(0, 1).forEach(function (list) {
      childElements(list, 'string').forEach(function (s) {
        args.push(argumentText(s));
      });
    });
    return run(name, args);
  }

  // Calls are handled in the order the host made them. A long call comes by fetch
  // (the host hands over an address for it rather than the text); the calls after it
  // wait until it has been handled.
  var waiting = [];
  var fetching = false;

  function next() {
    while (waiting.length && !fetching) {
      var item = waiting.shift();
      if (item.url !== undefined) fetchCall(item.url, item.done);
      else handle(item.text);
    }
  }

  // The start of a long call, read while the rest is still arriving: {name, arg} with
  // the first string argument as far as it came (still escaped), or null.
  function callHead(head) {
    if (!head.startsWith(CALL_HEAD)) return null;
    var nameEnd = head.indexOf('"', CALL_HEAD.length);
    var open = nameEnd + CALL_REST.length;
    if (nameEnd < 0 || !head.startsWith(CALL_REST, nameEnd) || !head.startsWith('<string>', open)) return null;
    var name = head.slice(CALL_HEAD.length, nameEnd);
    if (/[<>&']/.test(name)) return null;
    var close = head.indexOf('<', open + 8);
    return { name: name, arg: head.slice(open + 8, close < 0 ? head.length : close) };
  }

  // Lexora.onPreview[name] gets the first part of a long call's argument as soon as it
  // is in (a list draws its first screenful from it), and null when the call it
  // previewed then cannot be handled. The whole call is handled as usual after.
  function preview(name, arg) {
    return runHandler(Lexora.onPreview, name, [arg], 'preview of ' + name);
  }

  // Enough of a list for a screenful of cards, with room to spare.
  var PREVIEW_CHARS = 64 * 1024;

  // The text of a fetched call as an Utf8Text of the bytes that came. Only its start is
  // decoded as it streams in (the decoder keeps a character cut between two pieces for
  // the next), for the preview offered once PREVIEW_CHARS are in. `previewed` is told
  // the name of the call previewed.
  function readCall(response, previewed) {
    var body = response.body;
    if (!body || typeof body.getReader !== 'function') return response.text();
    var reader = body.getReader();
    var decoder = new TextDecoder('utf-8');
    // With the length known the bytes go straight into one buffer; otherwise the
    // pieces are kept and joined at the end.
    var total = Number(response.headers.get('Content-Length'));
    var bytes = null;
    try {
      if (total > 0 && Number.isSafeInteger(total)) bytes = new Uint8Array(total);
    } catch (e) {
      bytes = null;  // more than can be had at once: the pieces' way
    }
    var pieces = [];
    var length = 0;
    var head = '';
    var offered = false;
    function add(piece) {
      if (bytes && length + piece.length <= bytes.length) {
        bytes.set(piece, length);
      } else {
        if (bytes) pieces.push(bytes.subarray(0, length));
        bytes = null;
        pieces.push(piece);
      }
      length += piece.length;
    }
    function whole() {
      if (bytes) return bytes.subarray(0, length);
      if (pieces.length === 1) return pieces[0];
      var all = new Uint8Array(length);
      var at = 0;
      pieces.forEach(function (piece) {
        all.set(piece, at);
        at += piece.length;
      });
      return all;
    }
    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.done) {
          var text = new Utf8Text(whole());
          bytes = pieces = null;
          return text;
        }
        add(chunk.value);
        if (!offered) {
          head += decoder.decode(chunk.value, { stream: true });
          if (head.length >= PREVIEW_CHARS) {
            offered = true;
            var call = callHead(head);
            head = '';
            if (call && preview(call.name, call.arg)) previewed(call.name);
          }
        }
        return pump();
      });
    }
    return pump();
  }

  // `done` runs once the call has been handled (or could not be fetched).
  function fetchCall(url, done) {
    fetching = true;
    var started = Date.now();
    var previewed = null;
    var previewMs = 0;
    function note(name) {
      previewed = name;
      previewMs = Date.now() - started;
    }
    fetch(url).then(function (response) {
      return response.ok ? readCall(response, note) : null;
    }).then(function (text) {
      return text !== null && handle(text);
    }, function (e) {
      console.error('[lexora] fetch of a call: ' + e);
      return false;
    }).then(function (handled) {
      // What was drawn early goes again when no handler took the whole call.
      if (previewed !== null && !handled) preview(previewed, null);
      fetching = false;
      // For the host's diagnostics.
      done(previewed !== null ? 'first part shown after ' + previewMs + ' ms' : '');
      next();
    });
  }

  window.__lexoraCall = function (callText) {
    if (fetching || waiting.length) waiting.push({ text: callText });
    else handle(callText);
  };

  // The promise settles once the call has been handled, with a note on how it went.
  window.__lexoraFetchCall = function (url) {
    return new Promise(function (resolve) {
      if (fetching || waiting.length) waiting.push({ url: String(url), done: resolve });
      else fetchCall(String(url), resolve);
    });
  };


  window.Lexora = Lexora;
})();
