#!/usr/bin/env python3
"""The converter's figures over a corpus of a reader's own files (see
bench/make-corpus.py for one), a row per book:

  alike    ('–' for a source without text: pictures only) the source's text, read here on its own (EPUB: the spine's chapters through
           zipfile and html.parser, ruby annotations and SVG descriptions left out as the
           converter leaves them; TXT: decoded in the set its name gives,
           NAME.SET.txt), against the book's content text, blanks removed on both
           sides: 2*M/T over the matching characters (sentences matched first, the
           stretches between them character by character).            goal >= 0.98
  closing  lines of body text that start with closing punctuation     goal 0
  split    line breaks inside a Latin word, share of all line breaks
           inside paragraphs                                           goal <= 0.5 %
  fill     median height taken on pages of running text (pages the next of which
           goes on with body text), for books with 5 or more          goal >= 85 %
  size     the book file (its embedded pictures left out) over the UTF-8 bytes of
           the source's text (blanks collapsed); counted against the goal for books
           of 10 kB of text or more, as a book's fixed part (cover, page index,
           each block's style sheet) outweighs a test file's few lines   goal <= 3
  time     the fastest of the conversions                             Moby-Dick < 1 s

  convert-corpus.py CORPUS [--tool build/bench/bench_convert_corpus] [--jobs 4]
                    [--only SUBSTRING] [--details]

Every .epub and .txt below CORPUS is converted (in parallel, JOBS at a time); the
Moby-Dick text (a TXT whose name starts with moby-dick, the whole book) is timed again
on its own at the end, five conversions, nothing else running.
"""
import argparse
import collections
import concurrent.futures
import difflib
import html.parser
import json
import os
import posixpath
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

BLANKS = re.compile(r'[\s\u00ad\u200b\ufeff]+')


class Chapter(html.parser.HTMLParser):
    """The text of an XHTML, HTML or SVG part, as a reader would read it."""

    # Ruby annotations (rt, rp, rtc) are not part of the flowing text, nor an SVG's
    # description (desc, metadata: never drawn); the converter leaves them out too.
    SKIP = {'head', 'script', 'style', 'title', 'rt', 'rp', 'rtc', 'desc', 'metadata'}
    BLOCK = {'p', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'br', 'tr', 'td', 'th', 'dt', 'dd',
             'blockquote', 'pre', 'section', 'figcaption', 'caption', 'hr'}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out, self.skip = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIP:
            self.skip += 1
        elif tag in self.BLOCK:
            self.out.append('\n')

    def handle_startendtag(self, tag, attrs):
        if tag in self.BLOCK:
            self.out.append('\n')

    def handle_endtag(self, tag):
        if tag in self.SKIP:
            self.skip = max(0, self.skip - 1)
        elif tag in self.BLOCK:
            self.out.append('\n')

    def handle_data(self, data):
        if not self.skip:
            self.out.append(data)


def decode_part(data):
    head = data[:400].decode('ascii', 'replace')
    m = re.search(r'encoding=["\']([A-Za-z0-9_.:-]+)', head) or re.search(r'charset=["\']?([A-Za-z0-9_.:-]+)', head)
    for codec in ([m.group(1)] if m else []) + ['utf-8']:
        try:
            return data.decode(codec)
        except (LookupError, UnicodeDecodeError):
            pass
    return data.decode('utf-8', 'replace')


def epub_text(path):
    with zipfile.ZipFile(path) as z:
        container = ET.fromstring(z.read('META-INF/container.xml'))
        rootfile = next(e for e in container.iter() if e.tag.endswith('rootfile')).get('full-path')
        opf = ET.fromstring(z.read(rootfile))
        base = posixpath.dirname(rootfile)
        manifest = {}
        for e in opf.iter():
            if e.tag.endswith('}item') or e.tag == 'item':
                manifest[e.get('id')] = (e.get('href'), e.get('media-type', ''))
        parts = []
        for e in opf.iter():
            if not (e.tag.endswith('}itemref') or e.tag == 'itemref'):
                continue
            href, media = manifest.get(e.get('idref'), (None, ''))
            if not href or not ('html' in media or 'svg' in media):
                continue
            name = posixpath.normpath(posixpath.join(base, re.sub(r'%20', ' ', href.split('#')[0])))
            try:
                data = z.read(name)
            except KeyError:
                continue
            p = Chapter()
            p.feed(decode_part(data))
            p.close()
            parts.append(''.join(p.out))
        return '\n'.join(parts)


def txt_text(path):
    name = os.path.basename(path)
    codec = name.split('.')[-2] if name.count('.') >= 2 else 'utf-8'
    data = open(path, 'rb').read()
    try:
        return data.decode(codec)
    except (LookupError, UnicodeDecodeError):
        return data.decode('utf-8', 'replace')


def content_text(path):
    root = ET.parse(path).getroot()
    return '\n'.join(tag.get('content', '') for tag in root.iter('tag'))


SENTENCE = re.compile(r'[^。！？!?.;；]*[。！？!?.;；]?')


def alike(a, b):
    """2*M/T for the blank-free texts a and b."""
    if not a and not b:
        return 1.0
    ua = [u for u in SENTENCE.findall(a) if u]
    ub = [u for u in SENTENCE.findall(b) if u]
    sm = difflib.SequenceMatcher(None, ua, ub, autojunk=False)
    matched = 0
    for op, i1, i2, j1, j2 in sm.get_opcodes():
        if op == 'equal':
            matched += sum(map(len, ua[i1:i2]))
        elif op == 'replace':
            x, y = ''.join(ua[i1:i2]), ''.join(ub[j1:j2])
            if len(x) * len(y) <= 4_000_000:
                matched += sum(m.size for m in difflib.SequenceMatcher(None, x, y, autojunk=False)
                               .get_matching_blocks())
            else:  # an upper bound, for a long stretch that differs throughout
                matched += sum((collections.Counter(x) & collections.Counter(y)).values())
    return 2.0 * matched / (len(a) + len(b))


def measure(tool, path, runs):
    with tempfile.TemporaryDirectory(prefix='lexora-corpus-') as work:
        r = subprocess.run([tool, path, work, str(runs)], capture_output=True, text=True, timeout=600)
        try:
            figures = json.loads(r.stdout.strip().splitlines()[-1])
        except (IndexError, json.JSONDecodeError):
            return {'error': (r.stderr or r.stdout or 'no output').strip()[:200]}
        if 'error' in figures:
            return figures
        book = content_text(os.path.join(work, 'content.txt'))
    try:
        source = epub_text(path) if path.lower().endswith('.epub') else txt_text(path)
    except Exception as e:  # a sample that is not a readable EPUB to us either
        figures['source_error'] = str(e)[:100]
        source = ''
    a, b = BLANKS.sub('', source), BLANKS.sub('', book)
    figures['alike'] = alike(a, b)
    figures['text_bytes'] = len(BLANKS.sub(' ', source).strip().encode())
    figures['source_chars'], figures['book_chars'] = len(a), len(b)
    return figures


MIN_TEXT_CHARS = 20          # below: a source of pictures only
MIN_SIZE_TEXT_BYTES = 10000  # below: the size is shown, not held against the goal


def row(name, f):
    if 'error' in f:
        return '| %s | refused: %s |||||||' % (name, f['error'])
    split = 100.0 * f['word_breaks'] / f['breaks'] if f['breaks'] else 0.0
    fill = '%.0f %%' % (100 * f['fill_median']) if f['prose_pages'] >= 5 else '–'
    alike = '%.3f' % f['alike'] if f['source_chars'] >= MIN_TEXT_CHARS else '–'
    if f['text_bytes']:
        size = '%.2f' % ((f['book_bytes'] - f['picture_bytes']) / f['text_bytes'])
        if f['text_bytes'] < MIN_SIZE_TEXT_BYTES:
            size = '(%s)' % size
    else:
        size = '–'
    return '| %s | %d | %s | %d | %.2f %% | %s | %s | %.3f s |' % (
        name, f['pages'], alike, f['closing_starts'], split, fill, size, f['seconds'])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('corpus')
    ap.add_argument('--tool', default=os.path.join(os.path.dirname(__file__), '..', 'build', 'bench',
                                                   'bench_convert_corpus'))
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--only', default='')
    ap.add_argument('--details', action='store_true', help='samples of the lines that miss a goal')
    a = ap.parse_args()
    books = sorted(os.path.join(d, f) for d, _, files in os.walk(a.corpus) for f in files
                   if f.lower().endswith(('.epub', '.txt')) and a.only in os.path.join(d, f)
                   and os.sep + 'texts' + os.sep not in os.path.join(d, f) + os.sep)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for path, f in zip(books, pool.map(lambda p: measure(a.tool, p, 1), books)):
            results[path] = f
    print('| book | pages | alike | closing | split | fill | size | time |')
    print('|---|---|---|---|---|---|---|---|')
    miss = collections.Counter()
    for path in books:
        f = results[path]
        name = os.path.relpath(path, a.corpus)
        print(row(name, f))
        if 'error' in f:
            miss['refused'] += 1
            continue
        split = f['word_breaks'] / f['breaks'] if f['breaks'] else 0
        size = (f['book_bytes'] - f['picture_bytes']) / f['text_bytes'] if f['text_bytes'] else 0
        for goal, missed in (('alike', f['source_chars'] >= MIN_TEXT_CHARS and f['alike'] < 0.98),
                             ('closing', f['closing_starts'] > 0), ('split', split > 0.005),
                             ('size', f['text_bytes'] >= MIN_SIZE_TEXT_BYTES and size > 3),
                             ('fill', f['prose_pages'] >= 5 and f['fill_median'] < 0.85)):
            if missed:
                miss[goal] += 1
                if a.details:
                    print('    misses %s: %s' % (goal, json.dumps(
                        {k: f[k] for k in ('closing_samples', 'word_samples', 'source_chars', 'book_chars',
                                           'prose_pages', 'fill_median', 'text_bytes', 'picture_bytes',
                                           'content_bytes', 'index_bytes', 'block_bytes', 'style_bytes')
                         if k in f}, ensure_ascii=False)))
    print()
    print('%d books; missing a goal: %s' % (len(books), dict(miss) or 'none'))
    # Per folder of the corpus: how many books meet each goal, of those it applies to.
    print()
    print('| folder | books | alike >= 0.98 | closing 0 | split <= 0.5 % | fill >= 85 % | size <= 3 |')
    print('|---|---|---|---|---|---|---|')
    folders = collections.OrderedDict()
    for path in books:
        folders.setdefault(os.path.relpath(path, a.corpus).split(os.sep)[0], []).append(results[path])
    for folder, figures in folders.items():
        ok = [f for f in figures if 'error' not in f]
        def share(test, applies=lambda f: True):
            these = [f for f in ok if applies(f)]
            return '%d/%d' % (sum(1 for f in these if test(f)), len(these))
        print('| %s | %d | %s | %s | %s | %s | %s |' % (
            folder, len(figures),
            share(lambda f: f['alike'] >= 0.98, lambda f: f['source_chars'] >= MIN_TEXT_CHARS),
            share(lambda f: f['closing_starts'] == 0),
            share(lambda f: not f['breaks'] or f['word_breaks'] / f['breaks'] <= 0.005),
            share(lambda f: f['fill_median'] >= 0.85, lambda f: f['prose_pages'] >= 5),
            share(lambda f: (f['book_bytes'] - f['picture_bytes']) / f['text_bytes'] <= 3,
                  lambda f: f['text_bytes'] >= MIN_SIZE_TEXT_BYTES)))
    moby = [p for p in books if os.path.basename(p).startswith('moby-dick.') and p.endswith('.txt')]
    for path in moby:
        f = measure(a.tool, path, 5)
        if 'error' not in f:
            print('Moby-Dick (%s, %.1f MB of text): %.3f s, the fastest of 5 conversions (goal < 1 s)' % (
                os.path.basename(path), f['text_bytes'] / 1e6, f['seconds']))


if __name__ == '__main__':
    sys.exit(main())
