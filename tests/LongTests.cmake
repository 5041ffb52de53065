# The tests that take longest, with about the seconds each took on two busy cores' share.
# CTest starts the dearest first; with no timings of an earlier run (a fresh clone) it
# would start them in the order they were listed, and a run could end on one of them
# alone. Read by CTest after each folder's tests are listed: a name that is no test (one
# renamed since) sets nothing, so keep this list in step with the tests' names. A test of
# a parameter is named with the comment gtest gives it, as CTest lists it.
set(qdrm_long_tests
  [=[HandleOfABusyHub.StaysOpenWhileItsRequestWaitsAndExpiresTheIdleLimitAfterItsAnswer]=] 70
  [=[Transports/RemoteLabWaves.ClientsThatNeverReadTheirBatchesKeepTheServiceUnderAHundredMegabytes/Http  # GetParam() = "batches"]=] 60
  [=[Transports/RemoteLabWaves.ClientsThatNeverReadTheirBatchesKeepTheServiceUnderAHundredMegabytes/WebSocket  # GetParam() = "websocket-batches"]=] 45
  [=[HubWithFailingGates.AnswerNoGateStatesFrozenWhileTheirRepliesFail]=] 47
  [=[RemoteAccessMemory.FloodsOfConnectionsStayUnderAHundredMegabytes]=] 46
  [=[ManyBusyHubs.SettingsScriptsGiveTheirTurnsAndAnIdleHubIsAnsweredWithinSeconds]=] 45
  [=[RemoteLab.AnOutsiderWithoutATokenEndsNoneOfALabsClientsOrSubscribers]=] 42
  [=[HubWithNoisyState.NoisyRepliesServeNoOldPortStateAndEveryChangeIsSeen]=] 42
  [=[CloudProgramLinks.AHubHeldByAClientHasItsRecordUpdatedOnceItsReadEnds]=] 41
  [=[BrowserPages.TheApiBrowserShowsEveryOperationOfTheDescriptionFromThisMachineAlone]=] 32
  [=[RackRecovery.EveryHubFollowsItsHubAgainAfterEachHiccup]=] 32
  [=[CloudProgramTrouble.StrayNotFoundsLoseAndDoubleNothingAndAGoneHubFloodsNoLog]=] 31
  [=[CloudProgramLinks.AHubThatStaysAwayKeepsItsOneRecordThroughEveryHubPass]=] 28
  [=[Families/RemoteLabFlood.ALabThatConnectsForEachRequestLosesNothingToAnOutsiderWithoutAToken/Ipv4  # GetParam() = Ipv4]=] 30
  [=[Families/RemoteLabFlood.ALabThatConnectsForEachRequestLosesNothingToAnOutsiderWithoutAToken/Ipv6  # GetParam() = Ipv6]=] 30
  [=[Families/RemoteLabFlood.AnOutsiderOnALabsAddressCostsTheLabNothing/Ipv4  # GetParam() = Ipv4]=] 30
  [=[Families/RemoteLabFlood.AnOutsiderOnALabsAddressCostsTheLabNothing/Ipv6  # GetParam() = Ipv6]=] 30
  [=[Families/RemoteLabFlood.SilentConnectionsOfAddressesKnownForATokenMakeRoomForALab/Ipv4  # GetParam() = Ipv4]=] 30
  [=[Families/RemoteLabFlood.SilentConnectionsOfAddressesKnownForATokenMakeRoomForALab/Ipv6  # GetParam() = Ipv6]=] 30
  [=[Families/RemoteLabFlood.AnAddressHoldingIdleConnectionsGivesWayToAnotherKnownLab/Ipv4  # GetParam() = Ipv4]=] 30
  [=[Families/RemoteLabFlood.AnAddressHoldingIdleConnectionsGivesWayToAnotherKnownLab/Ipv6  # GetParam() = Ipv6]=] 30
  [=[Families/RemoteLabFlood.HttpConnectionsThatAskedForNotificationsGiveWayToAKnownLab/Ipv4  # GetParam() = Ipv4]=] 30
  [=[Families/RemoteLabFlood.HttpConnectionsThatAskedForNotificationsGiveWayToAKnownLab/Ipv6  # GetParam() = Ipv6]=] 30
  [=[RecorderEndToEnd.EventsBehindAnotherProcesssLockKeepTheSecondTheyCameAt]=] 22
  [=[ConsoleService.AHubsCommandLineAndTheServicesLinkNeverOpenThePortTogether]=] 22
  [=[RemoteAccessFlood.NeitherAFlappingClientNorAWaveOfRefusedOnesFillsTheLog]=] 20
  [=[BrowserPages.TheConfigurationFormChangesAndSavesTheSettings]=] 20
  [=[RecorderEndToEnd.ADriveAttachedWhileTheRecorderWasStoppedIsRecordedOnceALockHeldAtItsStartEnds]=] 19
  [=[CloudProgram.ARestartSendsNothingUnchangedAndReportsAHubThatLeftMeanwhile]=] 19
  [=[SeveralHubs.KeyListsOfAHubRunningASettingsScriptHoldUpNoOtherClient]=] 18
  [=[SeveralHubs.ReadsOfAHubNoClientHoldsNeverAnswerThatItIsMissing]=] 18
  [=[HubWithFailingGates.GateRepliesThatComeAndGoFollowTheWholeOnes]=] 18
  [=[RemoteLab.ARefusalBeforeTheBodyReachesAClientThatSendsItWhole]=] 17
  [=[RemoteLab.WorkStopsWhenTheRemovalOfItsOrganisationEndsItsConnection]=] 16
  [=[ManyBusyHubs.PastTheScriptsThatMayWaitForTheirTurnAnIdleHubIsStillAnsweredWithinSeconds]=] 16
  [=[FirmwareService.ReadersOfALargeFileKeepToTheMemoryTheConnectionsShare]=] 16
  [=[CloudTokens.TheStartUpCheckRemovesAnOrganisationOnlyOnARefusalInTheProvidersOrCloudsOwnWords]=] 16
  [=[HubsWithAndWithoutGates.SayAtOnceWhyTheirGatesAreNotAnswered]=] 15
  [=[HubReading.PolledReadingsHeldByALongPauseAreOldUntilAReplyReads]=] 21
  [=[Pairs/HeldReadings.NoOldValueIsAnsweredAsCurrentAndTheNewOneComesSoon/PortStatesThroughALongScript  # GetParam() = PortStatesThroughALongScript]=] 18
  [=[Pairs/HeldReadings.NoOldValueIsAnsweredAsCurrentAndTheNewOneComesSoon/HealthThroughALongScript  # GetParam() = HealthThroughALongScript]=] 18
  [=[Pairs/HeldReadings.NoOldValueIsAnsweredAsCurrentAndTheNewOneComesSoon/GatesThroughALongScript  # GetParam() = GatesThroughALongScript]=] 18
  [=[Pairs/HeldReadings.NoOldValueIsAnsweredAsCurrentAndTheNewOneComesSoon/HealthLackingALineLater  # GetParam() = HealthLackingALineLater]=] 18
  [=[Pairs/HeldReadings.NoOldValueIsAnsweredAsCurrentAndTheNewOneComesSoon/GatesWhoseRepliesKeepFailing  # GetParam() = GatesWhoseRepliesKeepFailing]=] 18
)
list(LENGTH qdrm_long_tests qdrm_count)
math(EXPR qdrm_last "${qdrm_count} - 1")
foreach(qdrm_at RANGE 0 ${qdrm_last} 2)
  math(EXPR qdrm_next "${qdrm_at} + 1")
  list(GET qdrm_long_tests ${qdrm_at} qdrm_name)
  list(GET qdrm_long_tests ${qdrm_next} qdrm_seconds)
  set_tests_properties("${qdrm_name}" PROPERTIES COST ${qdrm_seconds})
endforeach()
