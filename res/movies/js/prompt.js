// The sliding notice: asks its host for the text and closes on its button. The host
// moves the window; clicks on the text close it there too.
(function () {
  'use strict';
  Lexora.on.getinforesult = function (text) {
    document.getElementById('text').textContent = text;
  };
  document.addEventListener('DOMContentLoaded', function () {
    document.getElementById('close').addEventListener('click', function () {
      Lexora.request('closepop');
    });
    document.getElementById('text').addEventListener('click', function () {
      Lexora.request('closepop');
    });
    Lexora.request('getinfo');
  });
})();
