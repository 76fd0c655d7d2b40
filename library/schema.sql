-- The library database shipped with the installation. The program never creates
-- tables; rows are inserted by position, so the column order is binding.
CREATE TABLE book (
  id INTEGER,
  path TEXT,
  name TEXT,
  author TEXT,
  publisher TEXT,
  size INTEGER,
  curpage INTEGER,
  totalpages INTEGER,
  downtime TEXT,
  readtime TEXT,
  type TEXT,
  category INTEGER,
  discard INTEGER,
  islocked INTEGER,
  isborrow INTEGER,
  pwd TEXT,
  resid INTEGER,
  md5sum TEXT
);
CREATE TABLE bookcategory (
  id INTEGER,
  name TEXT
);
CREATE TABLE label (
  bookid INTEGER,
  page INTEGER,
  title TEXT
);
CREATE TABLE remark (
  bookid INTEGER,
  page INTEGER,
  markid INTEGER,
  text TEXT,
  createtime TEXT,
  markx INTEGER,
  marky INTEGER
);
CREATE TABLE bookline (
  bookid INTEGER,
  pageno INTEGER,
  lineid INTEGER,
  x TEXT,
  y TEXT,
  width TEXT,
  type TEXT,
  style TEXT,
  color TEXT
);
CREATE TABLE userinfo (
  acc TEXT,
  pwd TEXT
);
CREATE TABLE readhabit (
  isdouble TEXT,
  scale INTEGER
);
