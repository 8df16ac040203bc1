// The derived-tree layer of quil_runtime.c: which root offsets name a
// secondary-index or foreign-key tree, the rebuild queue, the dispatcher that
// rebuilds one such tree from its table inside a write transaction and gives
// up the tree it replaces, and the two wrappers through which table and index
// code reads and writes derived trees.

#include <string>
#include <string_view>
#include <vector>

#include "core/emit/c_text_lines.h"
#include "core/model/name_compare.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Writes the C functions of the derived-tree layer as fixed text with schema-dependent parts set
// between the fragments. EmitDerivedRebuildDispatch joins them into one sequence: the retire walk,
// the offset tests, prototypes of the rebuild functions, then a dispatcher whose head and tail are
// fixed text around a generated switch, and last the offset-to-table lookup.
// EmitDerivedTreeWrappers writes the read and write wrappers by a separate call. Their text calls
// the offset test and the queue function that the dispatch text defines, so it belongs after that
// text in the generated C file.
constexpr std::string_view kReplacedTree = R"C(/* Gives up the tree a rebuild replaced, inside the rebuild's transaction, so
   that rebuilding an index again and again does not leak its blocks. The old
   tree may be the damaged one, so only what the walk can vouch for goes:
   nodes reached through visible, live pivots whose record 0 carries the
   pivot's tag. A node that cannot be read stays in use until the next bitmap
   rebuild, since without its tag it may belong to a live tree; a node that
   holds nothing of the owner, or carries another tag, is neither retired nor
   followed; blocks the running transaction allocated are never retired, since
   the new tree is made of them. What is retired is the walk's skip set, so
   each node is entered once and no loop is run around. Damage ends the walk,
   not the rebuild; a node passed over for it tells the repair that the tree
   it rebuilt was damaged (rebuild_met_damage_). */
static quil_status_t quil_retire_replaced_tree_(quil_db_t *db, const quil_block_ref_t *old_root_ref, uint8_t replica_count, uint16_t owner_id)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_status_t st;
    uint8_t d;
    quil_tree_walk_begin_(&walk, db, old_root_ref, replica_count, owner_id, db->superblock.commit_seq, db->superblock.commit_seq);
    walk.skip = db->retire_bitmap_txn;
    walk.check_tags = true;
    walk.quiet = true;
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
    {
        if (!quil_retire_bitmap_test_(db->alloc_bitmap_txn, level->ref.replicas[0]))
        {
            st = quil_record_retired_ref_(db, &level->ref, replica_count);
            if (st != QUIL_OK)
            {
                return st;
            }
        }
    }
    if (walk.damaged)
    {
        db->rebuild_met_damage_ = true;
    }
    if (st == QUIL_ERR_BUSY)
    {
        return st;
    }
    /* A path deeper than a tree grows, or more nodes than the device holds:
       the nodes on the path were entered and checked, so they go too. */
    for (d = 0U; st == QUIL_ERR_CORRUPT && d < walk.depth; ++d)
    {
        if (!quil_retire_bitmap_test_(db->alloc_bitmap_txn, walk.path[d].ref.replicas[0]))
        {
            quil_status_t retired = quil_record_retired_ref_(db, &walk.path[d].ref, replica_count);
            if (retired != QUIL_OK)
            {
                return retired;
            }
        }
    }
    return QUIL_OK;
}

)C";

// The range test comes first, so the subtraction cannot wrap, and the modulo then rejects an
// offset inside an element. If, for illustration, index_roots began at 64 with four elements of 16
// bytes, 80 would pass and give owner index (80 - 64) / 16 = 1, while 72 would fail the modulo and
// 128 the range. The owner function leaves its output untouched when it returns false. The
// division is exact because the offset has already passed the test.
constexpr std::string_view kIsDerived = R"C(/* An offset names a derived tree when it is the start of an element of
   index_roots or fk_roots; both arrays have elements of one size. */
static bool quil_root_sb_offset_is_derived_(uint16_t root_sb_offset)
{
    const size_t element = sizeof(((quil_superblock_t *)0)->index_roots[0]);
    const size_t index_base = offsetof(quil_superblock_t, index_roots);
    const size_t fk_base = offsetof(quil_superblock_t, fk_roots);
    const size_t offset = root_sb_offset;
    if (offset >= index_base && offset < index_base + sizeof(((quil_superblock_t *)0)->index_roots) && (offset - index_base) % element == 0U)
    {
        return true;
    }
    return offset >= fk_base && offset < fk_base + sizeof(((quil_superblock_t *)0)->fk_roots) && (offset - fk_base) % element == 0U;
}

/* The owner id of the derived tree an offset names; false for any other
   offset. */
static bool quil_derived_root_owner_(uint16_t root_sb_offset, uint16_t *out_owner_id)
{
    const size_t element = sizeof(((quil_superblock_t *)0)->index_roots[0]);
    const size_t index_base = offsetof(quil_superblock_t, index_roots);
    const size_t fk_base = offsetof(quil_superblock_t, fk_roots);
    if (!quil_root_sb_offset_is_derived_(root_sb_offset))
    {
        return false;
    }
    if (root_sb_offset >= index_base && root_sb_offset < index_base + sizeof(((quil_superblock_t *)0)->index_roots))
    {
        *out_owner_id = QUIL_OWNER_INDEX((root_sb_offset - index_base) / element);
    }
    else
    {
        *out_owner_id = QUIL_OWNER_FK((root_sb_offset - fk_base) / element);
    }
    return true;
}

)C";

// This text stops inside the function body: the generated code that follows must assign st on each
// path, as it is declared without a value. The owner check has to precede the cast to a slot
// pointer, since it proves the offset is the start of an array element. The old root is copied
// before the tail overwrites the slot, because the retire walk needs it later. Zeroing
// new_root_ref gives the rebuild function a defined starting value that stands for an empty tree.
constexpr std::string_view kDispatchHead = R"C(/* Rebuilds the derived tree at root_sb_offset of the writer's working
   superblock from its table and installs the new root; the caller commits
   its transaction with the result, so a failure rolls back the partial
   rebuild and leaves the slot and the old tree as they were. */
static quil_status_t quil_rebuild_derived_root_locked_(quil_txn_t *txn, uint16_t root_sb_offset)
{
    quil_db_t *db = txn->db;
    quil_block_ref_t *slot;
    quil_block_ref_t old_root_ref;
    quil_block_ref_t new_root_ref;
    quil_status_t st;
    uint16_t owner_id = 0U;
    uint32_t slot_number;
    uint8_t replica_count;
    QUIL_ASSERT(db->active_writer_ || db->init_magic != QUIL_INIT_MAGIC);
    QUIL_ASSERT(txn->sb == &db->superblock);
    if (!quil_derived_root_owner_(root_sb_offset, &owner_id))
    {
        return QUIL_ERR_CORRUPT;
    }
    slot = (quil_block_ref_t *)(void *)((uint8_t *)&db->superblock + root_sb_offset);
    old_root_ref = *slot;
    memset(&new_root_ref, 0, sizeof(new_root_ref));
)C";

// Closes the function that the head opened. The slot takes the new root before the old tree is
// retired, so an error from retiring returns with the working superblock already changed, and the
// caller has to roll back. An old root with primary 0 had no tree, so there is nothing to give up.
// The top two bits of the owner id tell the kind and the low 14 the slot: 0x4003 gives slot 3 and
// kind 0x4000, so the index replica count of slot 3 is used; another kind takes the foreign-key
// count.
constexpr std::string_view kDispatchTail = R"C(    if (st != QUIL_OK)
    {
        return st;
    }
    /* An empty table gives an all-zero root: the tree is empty. */
    *slot = new_root_ref;
    if (old_root_ref.replicas[0] == 0U || old_root_ref.replicas[0] == new_root_ref.replicas[0])
    {
        return QUIL_OK;
    }
    slot_number = (uint32_t)owner_id & 0x3FFFU;
    replica_count = (owner_id & 0xC000U) == 0x4000U ? quil_sb_index_replica_count_(db->superblock.schema_version, slot_number) : quil_sb_fk_replica_count_(db->superblock.schema_version, slot_number);
    /* The walk first: a retired root is in its skip set. */
    st = quil_retire_replaced_tree_(db, &old_root_ref, replica_count, owner_id);
    if (st != QUIL_OK)
    {
        return st;
    }
    return quil_record_retired_ref_(db, &old_root_ref, replica_count);
}

/* Queues the rebuild of the derived tree at root_sb_offset through the flag
   of its owner; other offsets are ignored. A slot already queued stays
   queued once. */
void quil_enqueue_derived_rebuild_(quil_db_t *db, uint16_t root_sb_offset)
{
    uint16_t owner_id = 0U;
    if (db != NULL && quil_derived_root_owner_(root_sb_offset, &owner_id))
    {
        quil_flag_tree_corrupt_for_repair_(db, owner_id);
    }
}

)C";

// The lookup reads its root from txn->sb, the insert from db->superblock, so a lookup follows the
// transaction's own view while a write builds on the working one. Both read txn->db first, so txn
// must not be null. The insert judges damage by the root as it was before the write. For a derived
// offset, QUIL_ERR_CORRUPT with root primary 512 queues a rebuild and becomes
// QUIL_ERR_CORRUPT_NEEDS_REPAIR; with primary 0 it comes back unchanged. The damaged flag is
// passed down just for derived offsets, so lookups at other offsets keep the core's status.
constexpr std::string_view kWrappers = R"C(/* A root slot of a superblock by its offset, copied out: the offset is the
   caller's and need not be aligned. False when the slot would reach past
   the superblock. */
static bool quil_derived_root_copy_(const quil_superblock_t *sb, uint16_t root_sb_offset, quil_block_ref_t *out_ref)
{
    if ((size_t)root_sb_offset + sizeof(*out_ref) > sizeof(*sb))
    {
        return false;
    }
    memcpy(out_ref, (const uint8_t *)sb + root_sb_offset, sizeof(*out_ref));
    return true;
}

/* Damage met in a non-empty derived tree queues its rebuild and is answered
   QUIL_ERR_CORRUPT_NEEDS_REPAIR; everything else passes through. A write of
   the writer's that the flash refused is no damage: the tree is as it was,
   and the transaction fails with the flash's status. */
static quil_status_t quil_derived_status_(quil_db_t *db, uint16_t root_sb_offset, uint64_t root_primary, quil_status_t st)
{
    if (st == QUIL_ERR_IO && db->write_failures_ != 0U && QUIL_CALLER_WRITES_(db))
    {
        return st;
    }
    if ((st == QUIL_ERR_CORRUPT || st == QUIL_ERR_IO) && root_primary != 0U && quil_root_sb_offset_is_derived_(root_sb_offset))
    {
        quil_enqueue_derived_rebuild_(db, root_sb_offset);
        return QUIL_ERR_CORRUPT_NEEDS_REPAIR;
    }
    return st;
}

/* A point lookup in a derived tree of the transaction's snapshot. A damaged
   node on the way is damage here, not an absent key: a unique check must
   not pass because the index lost its entry. */
quil_status_t quil_derived_lookup_with_rebuild(quil_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id)
{
    quil_db_t *db = txn->db;
    quil_block_ref_t root_ref;
    quil_status_t st;
    bool damaged = false;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return QUIL_ERR_PARAM;
    }
    if (!quil_derived_root_copy_(txn->sb, root_sb_offset, &root_ref))
    {
        return QUIL_ERR_PARAM;
    }
    st = quil_betree_lookup_core_(txn, &root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL, NULL, owner_id, quil_root_sb_offset_is_derived_(root_sb_offset) ? &damaged : NULL, NULL);
    if (damaged)
    {
        st = QUIL_ERR_CORRUPT;
    }
    return quil_derived_status_(db, root_sb_offset, root_ref.replicas[0], st);
}

/* One message into a derived tree of the writer's working superblock, whose
   slot takes the new root. A failed write leaves the slot as it was; the
   tree write has marked the transaction failed if it changed anything. */
quil_status_t quil_derived_insert_msg_with_rebuild(quil_txn_t *txn, uint16_t root_sb_offset, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, uint8_t replica_count, uint16_t owner_id)
{
    quil_db_t *db = txn->db;
    quil_block_ref_t root_ref;
    quil_block_ref_t new_root_ref;
    quil_status_t st;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return QUIL_ERR_PARAM;
    }
    if (!quil_derived_root_copy_(&db->superblock, root_sb_offset, &root_ref))
    {
        return QUIL_ERR_PARAM;
    }
    new_root_ref = root_ref;
    st = quil_betree_insert_msg(txn, &root_ref, msg_type, key, key_len, val, val_len, &new_root_ref, replica_count, owner_id);
    if (st == QUIL_OK)
    {
        memcpy((uint8_t *)&db->superblock + root_sb_offset, &new_root_ref, sizeof(new_root_ref));
    }
    return quil_derived_status_(db, root_sb_offset, root_ref.replicas[0], st);
}

)C";

}  // namespace

// Goes through the schema twice in the same order, once for prototypes and once for switch cases,
// so that each case calls a function declared above it. The writer is expected at indent level 0
// on entry and is left there.
void RuntimeEmitter::EmitDerivedRebuildDispatch() {
  CodeWriter& w = Writer();
  // The walk in this text ends when the iterator returns something other than QUIL_OK.
  // QUIL_ERR_BUSY goes back to the caller, and QUIL_ERR_CORRUPT first retires what is still on the
  // path: with walk.depth 3, path[0] to path[2]. Other end states count as success. Blocks found
  // in alloc_bitmap_txn are passed over in both loops, because they may already be part of the new
  // tree.
  CTextLines::Write(w, kReplacedTree);
  CTextLines::Write(w, kIsDerived);
  // Becomes true with the first index or foreign key found. It later decides between a switch and
  // a plain error assignment, and EmitDerivedTable gets the same answer.
  bool derived = false;
  for (const TableDef& table : Tables()) {
    for (const IndexDef& index : table.Indexes()) {
      // The prototype is not static, so the rebuild function needs external linkage where it is
      // defined. Its signature has to match the call that add_case writes.
      w.Line("quil_status_t " + DerivedTreeNames::IndexRebuildFnName(table, index) +
             "(quil_db_t *db, quil_block_ref_t *out_root_ref);");
      derived = true;
    }
    for (const ColumnDef& column : table.Columns()) {
      if (!column.ForeignKey()) continue;
      w.Line("quil_status_t " + DerivedTreeNames::FkRebuildFnName(table, column) +
             "(quil_db_t *db, quil_block_ref_t *out_root_ref);");
      derived = true;
    }
  }
  if (derived) w.Blank();
  CTextLines::Write(w, kDispatchHead);
  // The head left the C function open, so the generated statements go one level deep.
  w.SetIndentLevel(1);
  // Without derived trees there are no functions to call. Setting st to an error makes the tail
  // return before it touches the slot.
  if (!derived) {
    w.Line("st = QUIL_ERR_CORRUPT;");
  } else {
    // The closing brace of the C switch is not written by hand here, so this scope object must
    // live until the default branch is out.
    auto scope = w.Switch("root_sb_offset");
    // Writes one case and restores the indent it found. The break matters: without it the next
    // tree's rebuild would run too and overwrite new_root_ref.
    const auto add_case = [&w](const std::string& label, const std::string& function) {
      w.Line("case " + label + ":");
      w.SetIndentLevel(w.IndentLevel() + 1);
      w.Line("st = " + function + "(db, &new_root_ref);");
      w.Line("break;");
      w.SetIndentLevel(w.IndentLevel() - 1);
    };
    for (const TableDef& table : Tables()) {
      for (const IndexDef& index : table.Indexes()) {
        // The labels must differ between trees, as C rejects a switch with duplicate case values.
        add_case(DerivedTreeNames::IndexRootOffsetCase(index, table),
                 DerivedTreeNames::IndexRebuildFnName(table, index));
      }
      for (const ColumnDef& column : table.Columns()) {
        if (!column.ForeignKey()) continue;
        add_case(DerivedTreeNames::FkRootOffsetCase(column, table),
                 DerivedTreeNames::FkRebuildFnName(table, column));
      }
    }
    // Catches an offset that passes the owner check but has no index or foreign key in this
    // schema. The slot stays as it is, because the tail returns on the error first.
    w.Line("default:");
    w.SetIndentLevel(w.IndentLevel() + 1);
    w.Line("st = QUIL_ERR_CORRUPT;");
    w.Line("break;");
    w.SetIndentLevel(w.IndentLevel() - 1);
  }
  // The tail's text carries its own indentation, so the writer's level goes back to 0 before it.
  w.SetIndentLevel(0);
  CTextLines::Write(w, kDispatchTail);
  EmitDerivedTable(derived);
}

// quil_derived_table_: the table an index or foreign-key tree follows, by
// its root offset; QUIL_TABLE_NONE for any other offset.
void RuntimeEmitter::EmitDerivedTable(bool derived) {
  CodeWriter& w = Writer();
  w.Line("/* The table an index or foreign-key tree follows, by the offset of its");
  w.Line("   root slot; QUIL_TABLE_NONE for any other offset. */");
  w.Line("static quil_table_id_t quil_derived_table_(uint16_t root_sb_offset)");
  w.Line("{");
  w.SetIndentLevel(1);
  if (!derived) {
    // Keeps the C compiler from warning about a parameter that this variant does not use.
    w.Line("(void)root_sb_offset;");
    w.Line("return QUIL_TABLE_NONE;");
  } else {
    auto scope = w.Switch("root_sb_offset");
    for (const TableDef& table : Tables()) {
      // Built once per table, since its trees share the answer. A table named orders with two
      // indexes and one foreign key gives three cases that return QUIL_TABLE_ORDERS_ID. They need
      // no break because each returns.
      const std::string id =
          "return (quil_table_id_t)QUIL_TABLE_" + NameCompare::ToUpper(table.Name()) + "_ID;";
      for (const IndexDef& index : table.Indexes()) {
        w.Line("case " + DerivedTreeNames::IndexRootOffsetCase(index, table) + ":");
        w.SetIndentLevel(w.IndentLevel() + 1);
        w.Line(id);
        w.SetIndentLevel(w.IndentLevel() - 1);
      }
      // A foreign-key tree follows the table that holds the column, not the one the column refers
      // to.
      for (const ColumnDef& column : table.Columns()) {
        if (!column.ForeignKey()) continue;
        w.Line("case " + DerivedTreeNames::FkRootOffsetCase(column, table) + ":");
        w.SetIndentLevel(w.IndentLevel() + 1);
        w.Line(id);
        w.SetIndentLevel(w.IndentLevel() - 1);
      }
    }
    // The offset is not checked beforehand, so one that lies inside an element or outside both
    // arrays ends up here as well.
    w.Line("default:");
    w.SetIndentLevel(w.IndentLevel() + 1);
    w.Line("return QUIL_TABLE_NONE;");
    w.SetIndentLevel(w.IndentLevel() - 1);
  }
  w.SetIndentLevel(0);
  w.Line("}");
  w.Blank();
}

// The text does not depend on the schema, so it is the same with or without derived trees.
void RuntimeEmitter::EmitDerivedTreeWrappers() { CTextLines::Write(Writer(), kWrappers); }

}  // namespace quillmark
