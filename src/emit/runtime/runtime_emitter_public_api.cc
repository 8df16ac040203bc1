// The runtime header text: the includes, the runtime types and the public and
// internal prototypes of the generated runtime.

#include <string>
#include <string_view>
#include <vector>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// The flash and corruption parameters that quil_init and quil_format share,
// one a line under the first parameter.
void WriteInitPrototype(CodeWriter& w, std::string_view name, bool with_database_id) {
  // The opening line is built first because its length fixes the column of the other parameters.
  // For quil_init it is "quil_status_t " (14 characters) plus "quil_init(" (10), so the padding is
  // 24 spaces; for quil_format it comes to 26. A longer function name shifts the whole list
  // without further edits.
  const std::string lead = "quil_status_t " + std::string(name) + "(";
  const std::string pad(lead.size(), ' ');
  // The order of the callbacks is read, erase, write. The call example in the quil_format text
  // passes its arguments in this same order, and kInitParams describes them in it, so a reordering
  // here has to be carried into both texts.
  w.Line(lead + "quil_db_t *db,");
  w.Line(pad + "quil_read_block_fn read_fn,");
  w.Line(pad + "quil_erase_block_fn erase_fn,");
  w.Line(pad + "quil_write_block_fn write_fn,");
  w.Line(pad + "void *io_ctx,");
  // The callback type is spelled out in place, so this one parameter takes a single long line; the
  // two adjacent literals are joined at compile time. The parentheses around the conditional are
  // needed: without them the concatenation would become its condition. The flag decides whether
  // this line ends the prototype with ");" or leaves it open with a comma.
  w.Line(pad +
         "void (*corruption_fn)(quil_corruption_event_t event, quil_table_id_t table_id, "
         "uint64_t block_id, uint8_t replica_idx, void *ctx)" +
         (with_database_id ? "," : ");"));
  // This tests the same flag that chose the comma above. The two tests must stay in step, or the
  // generated C prototype ends either unclosed or closed twice.
  if (with_database_id) w.Line(pad + "uint64_t database_id);");
}

// The parameter lines that quil_init and quil_format share.
constexpr std::string_view kInitParams =
    "@param db            Caller-allocated handle to initialise.\n"
    "@param read_fn       Flash read callback (required).\n"
    "@param erase_fn      Flash erase callback (required).\n"
    "@param write_fn      Flash write callback (required).\n"
    "@param io_ctx        Caller context passed to the callbacks.\n"
    "@param corruption_fn Reports replica repairs and irrecoverable-row events;\n"
    "                     may be NULL.";

// A documentation comment; an entry may hold several lines, and empty lines
// stay free of trailing blanks.
void Doc(CodeWriter& w, const std::vector<std::string_view>& entries) {
  // The entries are written between the comment marks as they are, without escaping, so no entry
  // may contain the two characters that close a C block comment: the rest of the text would then
  // be read as C code.
  w.Line("/**");
  for (std::string_view entry : entries) {
    // The exit test sits at the end of the body so that each entry gives at least one line. An
    // empty entry therefore yields a bare " *", which is how the quil_format text sets its code
    // example apart from the prose.
    while (true) {
      // For an entry "a\nb" the first pass finds the newline at 1, writes " * a" and drops two
      // characters; the second pass finds none, writes " * b" and stops. An entry that ended in a
      // newline would leave an empty rest and so add one bare " *" line.
      const size_t end = entry.find('\n');
      // On the last line of an entry the position is npos, and substr then takes everything that
      // is left, so that case needs no branch of its own.
      const std::string_view line = entry.substr(0, end);
      // The empty case is handled apart because the usual prefix " * " ends in a blank, which
      // would stay behind as trailing whitespace.
      w.Line(line.empty() ? std::string(" *") : " * " + std::string(line));
      if (end == std::string_view::npos) break;
      // The extra one skips the newline itself; without it the next search would find the same
      // newline at position 0 again and the loop would never end. The position is below the
      // entry's size here, so the prefix removed can at most empty the view.
      entry.remove_prefix(end + 1);
    }
  }
  w.Line(" */");
}

// Writes each public function as a blank line, its documentation comment and its prototype, in
// that order, so that documentation tools attach the comment to the declaration under it. It takes
// nothing from the configuration: the text is the same for every schema. The prose is not derived
// from the runtime's code either, so a change to a status or a guarantee there has to be made by
// hand here. No blank line is written after the last prototype; the caller adds it.
void WritePublic(CodeWriter& w) {
  w.Blank();
  // The entries are views of string literals, which live as long as the program, so the temporary
  // vector can hold them without copies. Most entries are one output line; kInitParams is a single
  // entry with six newlines that Doc splits into seven lines, which lets both initialising
  // functions show the same parameter text.
  Doc(w, {
      "@brief Initialise the database.",
      "       Mounts the database that the flash already holds; existing data is",
      "       never erased without notification. When the newest superblock the",
      "       ring still holds is older than commits whose records the trees",
      "       still hold (the ring lost its newest blocks), the database opens at",
      "       that superblock: the later commits are reported as",
      "       @c QUIL_CORRUPTION_DATA_LOSS, once for each table (they may have",
      "       written any), and their records are set apart before any later",
      "       commit could make them visible. A block of the last commit that",
      "       takes no commit marker (its program fails, it was retired as bad",
      "       before the power went, or failed programs filled it) is copied,",
      "       with its records, into a fresh block: every committed row stays.",
      "       Where no block is free for those copies, the device opens with that",
      "       commit unfinished: readers see it whole, nothing is written, and",
      "       the first write transaction copies the blocks, with fewer blocks",
      "       than init needs, before its own work; until that copy succeeds,",
      "       write transactions and @c quil_repair_step return its status",
      "       (@c QUIL_ERR_FULL: no block free at all, the part worn out).",
      "       Where the superblock ring has no two blocks left to write into",
      "       beside the newest superblock's (failed programs retired the others:",
      "       the part is worn out), the device opens on that superblock for",
      "       reads, with nothing written: every committed row is readable, write",
      "       transactions return @c QUIL_ERR_FULL before they write anything,",
      "       and every restart opens the same state. So it does where more",
      "       blocks took no marker than the handle holds (four), or trees must",
      "       be copied without the records of lost commits, and no block is",
      "       free for the copies.",
      kInitParams,
      "@return @c QUIL_OK on success;",
      "        @c QUIL_ERR_PARAM if @p db or one of the three flash callbacks is NULL,",
      "        or @p db is already initialised (@c init_magic still set), or its",
      "        locks or block cache could not be set up;",
      "        @c QUIL_ERR_IO if a flash callback returned an error while reading or",
      "        writing and no other block could take the write (nothing the",
      "        database depends on was changed, and a block whose program or",
      "        erase failed is kept from the next init's writes; init again);",
      "        @c QUIL_NEEDS_FORMATTING if the device holds no database: no ring",
      "        block holds a readable superblock and no data block starts with a",
      "        record of this format (a blank device, or one used for something",
      "        else);",
      "        the caller then formats it with @c quil_format;",
      "        @c QUIL_ERR_SCHEMA if the stored schema version or checksum differs",
      "        from the compiled-in schema;",
      "        @c QUIL_ERR_CORRUPT if the stored superblock does not decode or names",
      "        blocks outside the device, or if no ring block holds a readable",
      "        superblock while blocks of the database are still there (its",
      "        metadata is damaged): do not format such a device unless its rows",
      "        may be given up;",
      "        @c QUIL_ERR_BUSY if the block cache's lock could not be taken.",
  });
  // Without the id parameter the corruption_fn line closes the prototype. A caller of quil_init
  // has no id to give: the text for quil_format says that the id is stored in the superblock.
  WriteInitPrototype(w, "quil_init", false);

  w.Blank();
  // The sample code in this text follows the rule it explains. The cast to uint64_t comes before
  // the shift because shifting a 32-bit value by 32 is undefined in C, and the test after it turns
  // a random 0 into 1, since an id of 0 is refused with QUIL_ERR_PARAM.
  Doc(w, {
      "@brief Format @p db with a fresh superblock carrying @p database_id.",
      "       Call it only after @c quil_init returned @c QUIL_NEEDS_FORMATTING,",
      "       that is when the device holds no database, or to give up on purpose",
      "       the database a device holds.",
      "       @p database_id is a caller-chosen 64-bit value embedded in the new",
      "       superblock and mixed into every record's CRC scope, so data left",
      "       from a previous format under another id becomes invisible without",
      "       an erase pass. Choose it at random for every format, from what the",
      "       device has: its hardware random number generator, or its unique",
      "       chip id mixed with what differs from one format to the next (a",
      "       format counter kept outside the database, the time of a real-time",
      "       clock): an id the device's previous format used would not set",
      "       apart the records that format left.",
      "",
      "           uint64_t id = ((uint64_t)hw_random32() << 32) | hw_random32();",
      "           if (id == 0U) { id = 1U; }",
      "           quil_format(&db, my_read, my_erase, my_write, io_ctx, NULL, id);",
      "",
      "       0 is reserved for the superblock-ring CRC bootstrap: the runtime",
      "       reads an id of 0 as the id stored in the superblock ring itself,",
      "       which would make every device look like this database and defeat",
      "       the wrong-database rejection. Pick a non-zero value; 0 is refused.",
      kInitParams,
      "@param database_id   Non-zero id of the new database.",
      "@return @c QUIL_OK on success;",
      "        @c QUIL_ERR_PARAM if a callback is NULL, @p db is already initialised,",
      "        its locks or block cache could not be set up, or @p database_id is 0;",
      "        @c QUIL_ERR_IO, @c QUIL_ERR_FULL or @c QUIL_ERR_CORRUPT if the cache",
      "        or superblock-ring setup failed.",
  });
  // The flag adds database_id as the last parameter, after corruption_fn. It is the one difference
  // between the two prototypes beside the name, and the reason why its @param entry follows
  // kInitParams instead of being part of it.
  WriteInitPrototype(w, "quil_format", true);

  w.Blank();
  // This text names the wait for readers only briefly and points to quil_transaction_read for the
  // full rule, so the two have to be changed together. The list of statuses mixes those the call
  // itself produces, such as QUIL_ERR_PARAM and QUIL_ERR_BUSY, with those of inner calls that
  // reach the caller through the return value of fn.
  Doc(w, {
      "@brief Execute @p fn inside a read-write transaction. Guarantees COMMIT or ROLLBACK.",
      "       Exclusive with other writers; readers continue on the last committed",
      "       snapshot, and the commit waits for the read transactions that began",
      "       before the previous commit (see quil_transaction_read).",
      "@param db       Database handle.",
      "@param fn       User transaction function; returns @c QUIL_OK to commit.",
      "@param user_ctx Opaque pointer forwarded to @p fn.",
      "@return @c QUIL_OK on commit;",
      "        otherwise the non-OK status @p fn returned (the transaction is rolled",
      "        back and the status forwarded);",
      "        @c QUIL_ERR_PARAM if @p db is NULL or not initialised, @p fn is NULL,",
      "        the call comes from inside the corruption callback, or the calling",
      "        thread already runs a write transaction on @p db (under the lock",
      "        strategy none such a nested call gets @c QUIL_ERR_BUSY);",
      "        @c QUIL_ERR_BUSY if the writer lock could not be acquired: at once",
      "        under the lock strategy none, and while any read transaction runs,",
      "        where another write transaction holds it;",
      "        @c QUIL_ERR_FULL if an inner table or allocator call exhausted the free",
      "        blocks (the data region is full; @c quil_free_blocks tells beforehand);",
      "        @c QUIL_ERR_DUPLICATE if an inner @c _insert met an existing primary key;",
      "        @c QUIL_ERR_NOT_FOUND if an inner @c _update or @c _delete missed;",
      "        @c QUIL_ERR_CONSTRAINT if a foreign-key RESTRICT, SET NULL or CASCADE",
      "        check rejected a delete or update;",
      "        @c QUIL_ERR_CORRUPT if a defensive runtime invariant tripped;",
      "        @c QUIL_ERR_IO if a flash callback failed a read, program or erase",
      "        the transaction needed: nothing of it is kept, a block whose",
      "        program or erase failed is retired for good, and the transaction",
      "        may be run again.",
      "        A commit whose superblock is written is committed and returns",
      "        @c QUIL_OK even when a commit marker could not be written (a",
      "        program that failed there), and readers see it at once: the",
      "        blocks without their marker are written afresh at once. Should",
      "        that fail too (the part failing write after write), the",
      "        transaction stays unfinished, its rows readable, until the next",
      "        write transaction or repair step has finished it; that next write",
      "        transaction returns the finishing's status (@c QUIL_ERR_IO,",
      "        @c QUIL_ERR_FULL, @c QUIL_ERR_BUSY) while it cannot.",
  });
  w.Line("quil_status_t quil_transaction_write(quil_db_t *db, quil_txn_fn fn, void *user_ctx);");

  w.Blank();
  // An example of the waiting rule in this text: reader R begins, then writer A begins and
  // commits. R began after the commit before A, so A does not wait for it. When writer B comes to
  // publish, R dates from before the previous commit, A, and B waits until R returns, holding the
  // writer lock meanwhile.
  Doc(w, {
      "@brief Execute @p fn as a read-only query against the committed snapshot.",
      "       @p fn is a read-only callback and must not call mutating functions.",
      "       It takes no writer lock, but the writer waits for it: a commit",
      "       waits, before it publishes, for every read transaction that began",
      "       before the previous commit (a snapshot two commits old), and one",
      "       whose write transaction began with no reader running waits, before",
      "       it returns, for those that began while it ran; each wait lasts until",
      "       they return, holding the writer lock (not under the lock strategy",
      "       none, where readers must not run beside the writer). A read that",
      "       lasts across two commits so holds the writer up for its length:",
      "       keep read transactions short, with time between them, and read long",
      "       results in parts (the user's guide measures what readers cost).",
      "@param db       Database handle.",
      "@param fn       Read-only user function.",
      "@param user_ctx Opaque pointer forwarded to @p fn.",
      "@return the status @p fn returned, whatever it is, read errors of inner",
      "        @c _get and scan calls (@c QUIL_ERR_IO, @c QUIL_ERR_NOT_FOUND,",
      "        @c QUIL_ERR_CORRUPT_NEEDS_REPAIR, ...) included;",
      "        @c QUIL_ERR_PARAM if @p db is NULL or not initialised, @p fn is NULL,",
      "        or the call comes from inside the corruption callback;",
      "        @c QUIL_ERR_BUSY if the snapshot lock could not be taken.",
  });
  // The callback type is the same quil_txn_fn that the write call takes, so a C compiler cannot
  // tell a reading function from a changing one. The ban on mutating calls inside a read
  // transaction is therefore stated in the documentation text and not in the signature.
  w.Line("quil_status_t quil_transaction_read(quil_db_t *db, quil_txn_fn fn, void *user_ctx);");

  // The counts are in physical blocks and promise only what the allocator
  // hands out, so a transaction sized by them does not end in QUIL_ERR_FULL.
  struct Space {
    // Holds the whole first part of the comment, its "@brief" tag included, with line breaks
    // inside that Doc splits.
    std::string_view brief;
    // Holds the text without its "@return " tag, which the loop adds. Continuation lines carry
    // eight blanks, the width of that tag, so that they line up under the first line.
    std::string_view result;
    const char* name;
  };
  // The four functions form two pairs. By their texts, free and used blocks of an initialised
  // handle add up to QUIL_PHYSICAL_BLOCK_COUNT: with 1000 blocks and 600 free, 400 are used. The
  // sum does not hold for a NULL or uninitialised handle, where both return 0. The byte variants
  // are the block counts times the block size, so they inherit that 0. A change to what counts as
  // free has to be made in both block texts.
  const Space spaces[] = {
      {"@brief Return the free space in physical blocks: the blocks a write\n"
       "       transaction can still allocate. Blocks in use, bad blocks, the\n"
       "       superblock ring and the blocks kept back for deletes are not free;\n"
       "       blocks a commit replaced stay used until no reader of an earlier\n"
       "       snapshot can reach them. During a write transaction the count\n"
       "       includes the blocks it has taken and may be off by the ones being\n"
       "       taken; no lock is taken.",
       "The free physical block count (a multiple of\n"
       "        @c QUIL_BLOCKS_PER_LOGICAL); 0 if @p db is NULL or not initialised.",
       "quil_free_blocks"},
      {"@brief Return the physical blocks that are not free: blocks in use, bad\n"
       "       blocks, the superblock ring, the blocks kept back for deletes and any\n"
       "       blocks past the last whole logical block.",
       "@c QUIL_PHYSICAL_BLOCK_COUNT minus @c quil_free_blocks; 0 if @p db is\n"
       "        NULL or not initialised.",
       "quil_used_blocks"},
      {"@brief Return the free space in bytes of the physical device.",
       "@c quil_free_blocks times @c QUIL_PHYSICAL_BLOCK_SIZE.", "quil_free_bytes"},
      {"@brief Return the used space in bytes of the physical device.",
       "@c quil_used_blocks times @c QUIL_PHYSICAL_BLOCK_SIZE.", "quil_used_bytes"},
  };
  // The prototypes differ only in their name, so one loop writes them all; a further space query
  // with the same signature needs just one more row in the table.
  for (const Space& space : spaces) {
    w.Blank();
    // Doc only borrows its entries as views. The joined text exists nowhere else, so this local
    // string owns it for the length of the call.
    const std::string result = "@return " + std::string(space.result);
    Doc(w, {space.brief, "@param db Database handle.", result});
    // The first literal is wrapped in std::string because adding a literal and a plain char
    // pointer does not compile. The handle is const here, unlike in the transaction and repair
    // prototypes, since these functions only report counts.
    w.Line(std::string("uint64_t ") + space.name + "(const quil_db_t *db);");
  }

  w.Blank();
  // The corruption_fn that this text refers to is no parameter of quil_repair_full: it is the
  // callback handed to quil_init or quil_format. If that parameter is renamed in
  // WriteInitPrototype, the references here and in the quil_repair_step text have to follow.
  Doc(w, {
      "@brief Run one whole repair cycle: scrubs every data block id, the",
      "       superblock ring and the bad-block chain (a damaged copy rewritten",
      "       from a good one is reported as @c QUIL_CORRUPTION_REPLICA_REPAIRED),",
      "       walks every table's tree, rebuilds every secondary-index and",
      "       foreign-key tree from its table, verifies every UNIQUE index against",
      "       its table, checks every foreign key (a row whose parent was lost to",
      "       damage gets the parent's ON DELETE action as if the parent had been",
      "       deleted; under RESTRICT it stays; either way it is reported as",
      "       @c QUIL_CORRUPTION_DATA_LOSS) and rebuilds the trees queued",
      "       meanwhile, a bounded number of steps in all.",
      "       Not to be called from inside a callback: a call from @p corruption_fn",
      "       returns @c QUIL_ERR_PARAM.",
      "@param db Database handle.",
      "@return @c QUIL_OK once the cycle is complete, also when damage was",
      "        repaired or irrecoverable rows had to be dropped (each loss is",
      "        reported through @p corruption_fn as @c QUIL_CORRUPTION_DATA_LOSS",
      "        naming its table, each damaged index or foreign-key tree rebuilt",
      "        as @c QUIL_CORRUPTION_DERIVED_REBUILT, not through the return code);",
      "        @c QUIL_ERR_PARAM if @p db is invalid or the call came from",
      "        @p corruption_fn;",
      "        @c QUIL_ERR_BUSY if a writer is active when it is called, or kept the",
      "        lock until the cycle stopped making progress;",
      "        @c QUIL_ERR_IO when a block could not be read (it is tried again by",
      "        the next cycle) or a flash callback failed;",
      "        @c QUIL_ERR_FULL when a tree that needed its rebuild (damaged, or",
      "        left with entries of rows the cycle dropped) found no room for its",
      "        copy, the reserve for deletes included: it stays flagged and the",
      "        cycle runs to its end; delete rows and run it again. A tree that",
      "        needs nothing is kept as it is when the device is too full to copy",
      "        it, or when the superblock ring has no two blocks left for a commit",
      "        (see @c quil_init); also while a commit left unfinished cannot be",
      "        finished for want of a free block (see @c quil_repair_step): the",
      "        cycle stops there;",
      "        @c QUIL_ERR_CORRUPT when the cycle made no progress within its step",
      "        bounds and was given up, or ended with a tree still flagged for",
      "        repair (a rebuild that failed, or damage met after the walk); the",
      "        next cycle tries again.",
  });
  w.Line("quil_status_t quil_repair_full(quil_db_t *db);");

  w.Blank();
  // The two repair calls answer a writer in another thread differently, and their texts must keep
  // that visible. quil_repair_full returns QUIL_ERR_BUSY, since the caller asked for a complete
  // cycle, while the step returns QUIL_OK without doing work, so that a periodic idle call need
  // not treat a busy moment as an error.
  Doc(w, {
      "@brief Advance the repair cycle by a bounded piece of work: up to",
      "       @c QUIL_RECOVER_BLOCK_GROUPS_PER_CALL block ids scrubbed, walk units,",
      "       UNIQUE index entries or rows with a foreign key verified, or one",
      "       derived tree rebuilt or one row without its parent acted on, beside",
      "       the blocks the cache rewrote and the rows queued for deletion. Call it",
      "       periodically in idle time; the cursor and phase are internal and not",
      "       observable; @c quil_repair_full runs a whole cycle in one call.",
      "       A call from @p corruption_fn returns @c QUIL_ERR_PARAM; a call made",
      "       while this thread is in a write transaction, or while another",
      "       thread's writer holds the lock, does nothing and returns @c QUIL_OK.",
      "       A commit left unfinished (its superblock written, some of its",
      "       commit markers not: blocks a failed program left without one) is",
      "       finished first, by copying those blocks; while that fails the step",
      "       does nothing else and returns the copy's status, so @c QUIL_OK means",
      "       that no commit is left unfinished.",
      "@param db Database handle.",
      "@return @c QUIL_OK on success, also when damage was repaired or",
      "        irrecoverable data was dropped (reported through @p corruption_fn as",
      "        @c QUIL_CORRUPTION_DATA_LOSS);",
      "        @c QUIL_ERR_PARAM if @p db is invalid or the call came from",
      "        @p corruption_fn;",
      "        @c QUIL_ERR_IO when a block could not be read (it is tried again by",
      "        the next cycle) or a flash callback failed;",
      "        another status of a rebuild that was rolled back (@c QUIL_ERR_FULL);",
      "        @c QUIL_ERR_FULL or @c QUIL_ERR_IO while a commit left unfinished",
      "        cannot be finished (no block free for its copies; a part failing",
      "        write after write).",
  });
  w.Line("quil_status_t quil_repair_step(quil_db_t *db);");
}

// A raw string keeps the C text as it will appear, with no escapes. The text begins directly after
// the opening parenthesis, so there is no empty first line, and it ends with an empty line that
// separates it from the internal prototypes written next. The types it uses, such as size_t and
// quil_db_t, must already be declared at that place in the header.
constexpr std::string_view kDebugPrototypes = R"C(uint32_t quil_debug_last_full_site(const quil_db_t *db);

uint32_t quil_debug_max_depth(quil_db_t *db);

uint32_t quil_debug_subtree_growths(const quil_db_t *db);

size_t quil_debug_superblock_pack_size(const quil_db_t *db);

void quil_debug_force_io_outcome(quil_db_t *db, uint64_t physical_id, int rc);
int quil_debug_bad_block_test(const quil_db_t *db, uint64_t physical_id);
uint32_t quil_debug_bad_block_chain_block_count(quil_db_t *db);

)C";

// Key lengths of the tree calls are uint32_t, but prefix_len, lower_len and upper_len are uint8_t:
// a bound of 256 bytes would arrive as length 0. The order of root_sb_offset and replica_count
// also differs between quil_raw_scan_open and quil_raw_scan_open_with_replicas; both are integers,
// so C converts swapped arguments silently. QUIL_CALLER_WRITES_ may evaluate its argument twice,
// so it needs one without side effects. Where QUIL_THREAD_IDENTITY is nonzero its second half is
// false and the thread test alone decides; where it is 0, a set active_writer_ is enough.
constexpr std::string_view kInternalPrototypes = R"C(quil_status_t quil_alloc_block(quil_db_t *db, uint64_t *out_block_id);

quil_status_t quil_alloc_block_ref(quil_db_t *db, uint8_t n, quil_block_ref_t *out_ref);

void quil_free_block(quil_db_t *db, uint64_t block_id);

quil_status_t quil_betree_insert_msg(quil_txn_t *txn, const quil_block_ref_t *root_ref,
                                     uint8_t msg_type, const void *key, uint32_t key_len,
                                     const void *val, uint32_t val_len,
                                     quil_block_ref_t *new_root_ref, uint8_t replica_count,
                                     uint16_t owner_id);

quil_status_t quil_betree_lookup(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val,
                                 uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id);
quil_status_t quil_betree_lookup_with_meta_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
    const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len,
    uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref, uint16_t owner_id);
quil_status_t quil_betree_lookup_hinted_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
    const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len,
    uint16_t owner_id, quil_leaf_hint_t *hint);
quil_status_t quil_retire_ovf_ref_(quil_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count,
                                   uint16_t owner_id);

quil_status_t quil_derived_lookup_with_rebuild(quil_txn_t *txn, uint16_t root_sb_offset, uint8_t replica_count,
                                               const void *key, uint32_t key_len, void *out_val,
                                               uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id);
quil_status_t quil_derived_insert_msg_with_rebuild(quil_txn_t *txn, uint16_t root_sb_offset, uint8_t msg_type,
                                                   const void *key, uint32_t key_len,
                                                   const void *val, uint32_t val_len,
                                                   uint8_t replica_count, uint16_t owner_id);

quil_status_t quil_raw_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t root_sb_offset, uint16_t owner_id, quil_raw_iter_t *iter);
quil_status_t quil_raw_scan_open_with_replicas(quil_txn_t *txn, const quil_block_ref_t *root_ref,
                                               uint16_t root_sb_offset, uint8_t replica_count,
                                               uint16_t owner_id, quil_raw_iter_t *iter);
quil_status_t quil_raw_scan_open_desc(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                      uint16_t root_sb_offset, uint16_t owner_id, quil_raw_iter_t *iter);
quil_status_t quil_raw_scan_next(quil_txn_t *txn, quil_raw_iter_t *iter, void *out_key, uint32_t key_cap,
                                 uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                 uint32_t *out_val_len);
quil_status_t quil_prefix_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                    uint16_t root_sb_offset, uint16_t owner_id, const void *prefix,
                                    uint8_t prefix_len, quil_prefix_iter_t *iter);
quil_status_t quil_prefix_scan_next(quil_txn_t *txn, quil_prefix_iter_t *iter, void *out_key, uint32_t key_cap,
                                    uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                    uint32_t *out_val_len);
quil_status_t quil_range_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                   uint16_t root_sb_offset, uint16_t owner_id,
                                   const void *lower, uint8_t lower_len, bool lower_inclusive, bool has_lower,
                                   const void *upper, uint8_t upper_len, bool upper_inclusive, bool has_upper,
                                   quil_range_iter_t *iter);
quil_status_t quil_range_scan_next(quil_txn_t *txn, quil_range_iter_t *iter, void *out_key, uint32_t key_cap,
                                   uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                   uint32_t *out_val_len);
void quil_corruption_report_(quil_db_t *db, quil_corruption_event_t event, quil_table_id_t table_id,
                             uint64_t block_id, uint8_t replica_idx);
void quil_enqueue_derived_rebuild_(quil_db_t *db, uint16_t root_sb_offset);
bool quil_in_writer_thread_(const quil_db_t *db);
/* Whether the running write transaction is the caller's: where the lock
   records no thread (spin without thread-local storage), a running write is
   taken to be the caller's, as under none. */
#define QUIL_CALLER_WRITES_(db) (quil_in_writer_thread_(db) || (!QUIL_THREAD_IDENTITY && (db)->active_writer_))
)C";

}  // namespace

// Writes the public part first and then two guarded sections. It uses types such as quil_db_t,
// quil_txn_t and quil_raw_iter_t without declaring them, so the methods that emit the types have
// to run before it, as EmitHeaderInternal arranges.
void RuntimeEmitter::EmitPublicApi() {
  CodeWriter& w = Writer();
  WritePublic(w);
  w.Blank();
  // The guard is evaluated when the generated header is compiled: a C source that does not define
  // QUIL_INTERNAL before including it gets the public prototypes without these. This section holds
  // one prototype and does not depend on the configuration.
  w.Line("#ifdef QUIL_INTERNAL");
  // The key length is a uint8_t, so a key of at most 255 bytes can be passed.
  w.Line(
      "quil_status_t quil_repair_delete_row_(quil_db_t *db, quil_table_id_t table_id, "
      "const uint8_t *key, uint8_t klen);");
  w.Line("#endif /* QUIL_INTERNAL */");
  w.Blank();
  w.Line("#ifdef QUIL_INTERNAL");
  w.Blank();
  // This choice is made when the header is generated, unlike the guard around it. With
  // InternalAsserts off the debug prototypes are not in the text at all, and defining
  // QUIL_INTERNAL later cannot bring them back. The internal prototypes follow in both cases.
  if (Config().InternalAsserts) CTextLines::Write(w, kDebugPrototypes);
  CTextLines::Write(w, kInternalPrototypes);
  w.Line("#endif /* QUIL_INTERNAL */");
  w.Blank();
}

// Builds the complete header text and returns it as one string. The order of the calls is the
// order of declaration in the generated C, where a type has to be known before a prototype uses
// it, so the prototypes come last.
std::string RuntimeEmitter::EmitHeaderInternal() {
  CodeWriter& w = Writer();
  // These three standard headers supply the fixed-width integers, bool and size_t that the
  // prototypes use, so they have to stand above everything else in the header.
  w.Line("#include <stdint.h>");
  w.Line("#include <stdbool.h>");
  w.Line("#include <stddef.h>");
  w.Blank();
  EmitBlockTypes();
  EmitWalTypes();
  EmitDbTypes();
  // Appends to the same writer as the lines above, so its text lands behind the types and is part
  // of the string returned next.
  EmitPublicApi();
  return w.ToString();
}

}  // namespace quillmark
