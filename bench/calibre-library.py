#!/usr/bin/env python3
"""Writes a calibre library of N books with the titles, authors and publishers of the
Lexora library that bench/scale-gui.py generates, for the side-by-side start-up figures.

    bench/calibre-library.py DIR N

calibredb creates the empty library (its own schema); the rows are then inserted in one
transaction, as "empty" books (no format files), which is what calibre shows for books
whose files it does not have. The functions the schema's triggers call are given here.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import uuid


def book_values(i):
    # The same as scale-gui.py's Lexora library.
    return ("第%d本书 The Book of Things" % i, "作者 Author %d" % (i % 997), "出版社%d Press" % (i % 10))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    folder, n = sys.argv[1], int(sys.argv[2])
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run(["calibredb", "--library-path", folder, "list"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(folder, "metadata.db"))
    db.create_function("title_sort", 1, lambda t: t)
    db.create_function("uuid4", 0, lambda: str(uuid.uuid4()))
    db.execute("begin")
    for a in range(min(n, 997)):
        db.execute("insert into authors (id, name, sort) values (?, ?, ?)",
                   (a + 1, "作者 Author %d" % a, "Author %d, 作者" % a))
    for p in range(min(n, 10)):
        db.execute("insert into publishers (id, name) values (?, ?)", (p + 1, "出版社%d Press" % p))
    for i in range(n):
        title, author, _ = book_values(i)
        book = i + 1
        db.execute("insert into books (id, title, author_sort, path, timestamp, pubdate, last_modified) values "
                   "(?, ?, ?, ?, '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00', "
                   "'2024-01-02 03:04:05+00:00')",
                   (book, title, author, "Author %d/Book %d (%d)" % (i % 997, i, book)))
        db.execute("insert into books_authors_link (book, author) values (?, ?)", (book, i % 997 + 1))
        db.execute("insert into books_publishers_link (book, publisher) values (?, ?)", (book, i % 10 + 1))
    db.commit()
    db.close()


if __name__ == "__main__":
    main()
