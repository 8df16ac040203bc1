# Rough seconds of the longest tests (one run of the plain build beside other
# work; only their order matters). ctest -j starts tests in order of their
# COST, highest first; without one it goes by the times of its earlier runs,
# and a clean checkout (CI) has none: it would start these in the order they
# are declared, the longest among the last, and leave one core running a
# long test alone at the end. A new long test belongs here; names that no
# longer exist are ignored. Included by ctest after the tests are discovered.
set(quil_test_costs
  QueryDifferentialTest.EveryBuiltPipelineAgreesWithSqlite 450
  SuperblockChecksTest.PersistenceFaultsAndPowerCutsOnTheSimulator 413
  MultiPassSortTest.GeneratedBuffersReturnSqlitesRowsInOrder 302
  RepairMachineTest.DamageVerificationPhasesBoundsAndPowerCuts 290
  SuperblockChecksTest.DeltaWiderThanItsBufferGoesAsFullImage 263
  MutationQueriesTest.EveryQueryOnEveryBuildAndPowerCuts 249
  AccessPathsTest.EveryAccessReturnsTheRowsOfItsConditionOnTheSimulator 228
  GroupedAggregateRunTest.WorkedResultsHoldThroughReadFailuresAndOverflow 225
  MultiPassSortTest.WorkedExamplesNanKeysAndInterruptedPassesOnTheSimulator 215
  RepairUnitsTest.DamageReadFailuresWalkStateAndNoFalseAlarms 208
  UnionSelectTest.FailedScansEndOrResume 200
  UnionSelectTest.BufferedUnionsAgreeAtEveryBufferSize 195
  InsertChecksTest.RandomWritesAgainstAModel 188
  RuntimeChecksTest.HelpersChainRingAndAllocatorOnTheSimulator 180
  BitmapChecksTest.RebuildLoadAndReadFailures 170
  MutationQueriesTest.ArithmeticOutside64BitsFailsTheStatement 165
  "Examples/BuildMatrixTest.EveryVariantCompilesStrictly/settings_store_clang  # GetParam() = settings_store.quil clang" 164
  InitChecksTest.CasesStacksFaultsAndStoredBitmap 162
  MarkerChecksTest.VisibilityStacksWalkAndPowerCuts 157
  ScanChecksTest.ModelDamageAndFilters 157
  DifferentialTest.RandomRowChangesAgreeWithSqlite 150
  EndToEndTest.FullDevicesDeleteTheirOldestQuarter 150
  RepairMachineTest.StepsBesideAWriterAndAReader 150
  SpaceChecksTest.CountsAgreeWithTheAllocatorAndForcedOutcomesRetire 149
  EndToEndTest.EveryLockStrategyAndPageSize 141
  TableActionsTest.RebuildsWrappersOnDeleteAndRepair 139
  GroupingRunTest.GroupsLargerThanTheBuffersInterruptedOrNot 138
  "Examples/BuildMatrixTest.EveryVariantCompilesStrictly/sensor_log_clang  # GetParam() = sensor_log.quil clang" 136
  InsertChecksTest.ReadersBesideAWriterUnderThreadSanitizer 135
  JoinSelectTest.GroupedJoinsReturnSqlitesRows 128
  JoinSelectTest.InterruptedGroupedJoinsResumeToTheWholeResult 127
  BitmapChecksTest.RandomWorkloadsAndPowerCutsAgainstAnIndependentChecker 122
  SuperblockChecksTest.ReadersBesideChunkPersistence 120
  GroupedAggregateRunTest.SmallBuffersReturnSqlitesGroupsInOrder 120
  MultiPassSortTest.SmallBuffersReturnSqlitesRowsInOrder 117
  TxnChecksTest.OutcomesFaultsAndReaders 117
  "Examples/BuildMatrixTest.EveryVariantCompilesStrictly/settings_store_gcc  # GetParam() = settings_store.quil gcc" 116
  SuperblockChecksTest.CodecWithFourByteBlockIds 114
  LookupChecksTest.RoutingLookupDamageAndReadFailures 114
  GroupingRunTest.SmallBuffersReturnSqlitesGroupsInOrder 109
  DerivedTreeChecksTest.QueueWrappersRebuildsAndPowerCuts 106
  TableWritesTest.RowChangesChecksIndexesAndTheComparisonWithSqlite 105
  EndToEndTest.FailedProgramsAndErasesLeaveTransactionsWholeOrAbsent 105
  TableReadsTest.RowsComeBackByGetAndScansAndDamageIsReported 96
  "Examples/BuildMatrixTest.EveryVariantCompilesStrictly/inventory_clang  # GetParam() = inventory.quil clang" 95
  ScanChecksTest.TreesWrittenThroughTheInsert 93
  InitChecksTest.LockSetUpFailuresLeaveTheHandleClosed 91
  InsertChecksTest.PowerCutsKeepEveryCommitWholeOrAbsent 90
  JoinSelectTest.NestedLoopJoinsReturnSqlitesRows 88
  JoinSelectTest.HashJoinsAgreeWithSmallBuffers 84
  EndToEndTest.PowerCutsPageAware 82
  TableWritesTest.AnotherThreadsInsertWaitsForTheWriter 81
  TxnChecksTest.ThreadsUnderThreadSanitizer 77
  JoinSelectTest.InterruptedJoinsResumeToTheWholeResult 72
  BareMetalTest.TheExampleLinksForEveryCoreAndRunsOnTheBoards 62
  "Examples/BuildMatrixTest.EveryVariantCompilesStrictly/sensor_log_gcc  # GetParam() = sensor_log.quil gcc" 69
  MutationQueriesTest.ExampleMutationsAgreeWithSqlite 69
  "Examples/BuildMatrixTest.EveryVariantCompilesStrictly/inventory_gcc  # GetParam() = inventory.quil gcc" 68
  EndToEndTest.PowerCutsWithClang 67
  SpaceChecksTest.NarrowingAboveTheStoredWidthStops 65
  JoinSelectTest.MergeAndHashJoinsReturnSqlitesRows 64
  InsertChecksTest.ReadFailuresFailTheWriteAndRollBackCleanly 62
  RepairMachineTest.HealthyCyclesChangeNothingAndLeakNothing 60
  MultiPassSortTest.BudgetsThatLeaveTheWideTableTwoAndThreeRows 60
  EndToEndTest.PowerCutsByteGranular 57
  InsertChecksTest.SplitsLeaveRoomAndTreesTakeSpaceByWhatTheyHold 57
  AggregateSelectTest.AggregatesEqualSqlitesOnFilledAndEmptyTables 55
  StreamingSelectTest.QueriesReturnSqlitesRowsBeforeAndAfterReopening 50
  ScanChecksTest.ReadersBesideAWriterUnderThreadSanitizer 47
  TopKSelectTest.QueriesReturnSqlitesRowsForTablesLargerAndSmallerThanK 47
  AggregateSelectTest.UnsignedSumsReachTheTopOf64Bits 46
  MarkerChecksTest.ReadersBesideAWriterUnderThreadSanitizer 46
  TopKSelectTest.NanSignedZeroLargeUnsignedKeysAndFailedOpensOnTheSimulator 45
  StreamingSelectTest.SnapshotsAndReadFailures 45
  StreamingSelectTest.ExampleQueriesReturnSqlitesRows 43
  EndToEndTest.InventoryAsAnApplicationUsesIt 41
  WearChecksTest.RewritesReuseTheirBlocksAndRestartsWearTheWholeRing 40
  WearChecksTest.DeletesGiveTheirSpaceBack 40
  InsertChecksTest.RefusalsEmptiedLeavesAndFailedWrites 38
  ExampleAppTest.BuildsWithTheMakefileAndRunsToTheEnd 37
  DocumentFiguresTest.ALoggersPurgesAreMeasured 25
  BareMetalTest.ThePortingGuidesBuildRunsOnTheBoard 12
  UnionSelectTest.UnionAllWithoutOrderAppendsItsBranches 37
  EndToEndTest.SensorLogAsAnApplicationUsesIt 36
  LockMacrosRunTest.StdatomicBranchUnderThreads 34
  LockMacrosRunTest.EveryStrategyUnderThreads 33
  GroupedAggregateStepsTest.GroupsEqualSqlitesGroupBy 29
  GroupingRunTest.GeneratedBuffersReturnSqlitesGroupsInOrder 29
  ScanChecksTest.WideRootAndSeekingScans 27
  BoundaryKeyOrderTest.EveryFormAgreesWithTheKeyOrderInBothDirections 27
  EndToEndTest.SettingsStoreAsAnApplicationUsesIt 25
  RuntimeTypesRunTest.EncodingsSplitsAndWidthsPerDevice 20
  DamageSweepTest.EveryDamageIsRepairedOrReportedAndNothingTakenBackReturns 20
  BitmapChecksTest.RootWiderThanTheFanoutFigure 19
  JoinSelectTest.ExampleJoinsReturnSqlitesRows 19
  HandleLayoutTest.ReportedHandleIsTheCompiledOne 19
  MarkerChecksTest.RootWiderThanTheFanoutFigure 17
  RuntimeChecksTest.NarrowingAnIdTooWideStopsWithInternalAsserts 17
  CacheChecksTest.ClangBuildsPassOnTheSimulator 15
  ExpressionDifferentialTest.TranslatedConditionsPassTheRowsSqlitePasses 15
  QueryKeysTest.BuiltKeysEqualStoredKeysAndBoundsCoverEveryAcceptedRow 15
  RuntimeTypesRunTest.PortableBranchesRunToo 13
  StorageFoundationTest.TornProgramsEndTheRecordSequence 13
  PackedRowsTest.RoundTripsAndRefusesEveryTruncation 13
  IteratorSizeTest.CompilersLayOutTheIteratorsAsTheGeneratorCountsThem 12
  "Devices/GeneratedHeadersTest.CompileAndHoldTheGeneratorsFigures/16KiBblocks4KiBpagesasserts  # GetParam() = 16 KiB blocks, 4 KiB pages, asserts" 12
  "Devices/GeneratedHeadersTest.CompileAndHoldTheGeneratorsFigures/512byteblocks4byteids  # GetParam() = 512-byte blocks, 4-byte ids" 12
  "Devices/GeneratedHeadersTest.CompileAndHoldTheGeneratorsFigures/16KiBblocks  # GetParam() = 16 KiB blocks" 12
  GroupedAggregateStepsTest.SumsAreExactIn64BitsAndRefuseToLeaveThem 11
  TableActionsTest.DeepestChainFitsTheStackBudget 11
  BlockCounts/BlockPermutationTest.IsABijectionAndPacksReferencesLittleEndian/17 11
  DerivedTreeChecksTest.SchemaWithoutDerivedTrees 10
)
while(quil_test_costs)
  list(POP_FRONT quil_test_costs name cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endwhile()
