#ifndef QUILLMARK_TESTS_GENERATED_ROW_WRITE_FIXTURE_H_
#define QUILLMARK_TESTS_GENERATED_ROW_WRITE_FIXTURE_H_

namespace quillmark {

// The schema of the row-write checks (tests/generated/c/table_write_checks.c),
// also one of the schemas of the comparison with SQLite.
// item: an index per kind (unique and not, one and several columns, over
// char, signed, unsigned, float, double, int64 and bool columns, nullable or
// not). ranged: inclusive bounds on the key and on int32, float and double
// columns. parent, child, tiny: the tables of the comparison with SQLite.
// n16, n32, n64, s32: automatic numbering per key type. doc, vdoc: rows
// longer than a leaf record holds, plain and packed.
inline constexpr const char* kRowWriteFixture = R"(
CREATE TABLE item (
    id     uint32 PRIMARY KEY,
    code   char[6] NOT NULL,
    grade  int16,
    qty    uint32 NOT NULL,
    ratio  float,
    price  double NOT NULL,
    big    int64,
    flag   bool
);
CREATE UNIQUE INDEX ux_item_code ON item (code);
CREATE INDEX ix_item_grade ON item (grade);
CREATE INDEX ix_item_qty_ratio ON item (qty, ratio);
CREATE UNIQUE INDEX ux_item_price_big ON item (price, big);
CREATE INDEX ix_item_flag ON item (flag);
CREATE TABLE ranged (
    id uint16 PRIMARY KEY RANGE(1, 100),
    i  int32 RANGE(1, 10),
    f  float NOT NULL RANGE(-1.5, 2.5),
    d  double RANGE(-1.5, 2.5)
);
CREATE TABLE parent (
    id     uint16 PRIMARY KEY,
    name   char[8] NOT NULL UNIQUE,
    score  int32 RANGE(-1000, 1000),
    weight float,
    note   varbinary(24)
);
CREATE TABLE child (
    id        int32 PRIMARY KEY,
    parent_id uint16 REFERENCES parent(id),
    tag       char[4] NOT NULL,
    level     double
);
CREATE UNIQUE INDEX ux_child_parent_tag ON child (parent_id, tag);
CREATE INDEX ix_child_level ON child (level);
CREATE TABLE tiny (id uint8 PRIMARY KEY, v int8);
CREATE TABLE n16 (id uint16 PRIMARY KEY, v uint32);
CREATE TABLE n32 (id uint32 PRIMARY KEY, v uint32);
CREATE TABLE n64 (id uint64 PRIMARY KEY, v uint32);
CREATE TABLE s32 (id int32 PRIMARY KEY, v uint32);
CREATE TABLE doc (id uint32 PRIMARY KEY, v int32, body char[5000]);
CREATE INDEX ix_doc_v ON doc (v);
CREATE TABLE vdoc (id int32 PRIMARY KEY, v int32 NOT NULL, body varbinary(6000));
CREATE UNIQUE INDEX ux_vdoc_v ON vdoc (v);
)";

}  // namespace quillmark

#endif  // QUILLMARK_TESTS_GENERATED_ROW_WRITE_FIXTURE_H_
