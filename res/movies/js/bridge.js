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

  window.__lexoraCall = function (callText) {
    var root = parseXml(callText);
    if (!root || root.nodeName !== 'invoke') return;
    var name = root.getAttribute('name') || '';
    var fn = Object.prototype.hasOwnProperty.call(Lexora.on, name) ? Lexora.on[name] : null;
    if (typeof fn !== 'function') return;
    var args = [];
    childElements(root, 'arguments').slice(0, 1).forEach(function (list) {
      childElements(list, 'string').forEach(function (s) {
        args.push(argumentText(s));
      });
    });
    try {
      fn.apply(Lexora.on, args);
    } catch (e) {
      console.error('[lexora] ' + name + ': ' + e);
    }
  };

  window.Lexora = Lexora;
})();
