# ctest helper: avqsim as a user runs it. Exit codes (2 bad input, 3 unwritable output), --json -
# on stdout, --list-variants, a registry key the driver does not read, an expected failure.
function(run expected_rc)
  execute_process(COMMAND ${AVQSIM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected_rc)
    message(FATAL_ERROR "avqsim ${ARGN}: exit ${rc}, expected ${expected_rc}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()
function(expect_in text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${what}\" in:\n${text}")
  endif()
endfunction()

run(0 --list-variants)
foreach(v FENWRIK_A0 FENWRIK_A0_KRD_C0 FENWRIK_A0_PLX_A0 TERNA_A0 TERNA_A3 DORALINE_A0 MELVIX_B)
  expect_in("${out}" "${v} ")
endforeach()

run(0 --json - --controller ${EXAMPLES}/variants/TERNA_A3.json)
string(JSON device GET "${out}" device)
string(JSON image GET "${out}" firmware_download images 0 name)
if(NOT device STREQUAL "started" OR NOT image STREQUAL "sfi_TERNA_A3")
  message(FATAL_ERROR "--json - gave device ${device}, image ${image}")
endif()
expect_in("${err}" "timeline (seed 1")

run(3 --quiet --json ${WORKDIR}/no/such/dir/summary.json)
expect_in("${err}" "cannot write")

file(WRITE ${WORKDIR}/typo.json "{\"mode\": \"bootloader\", \"firmware\": {\"silent_bot\": true}}")
run(2 --controller ${WORKDIR}/typo.json)
expect_in("${err}" "typo.json: \"firmware\": unknown field \"silent_bot\" (did you mean \"silent_boot\"?)")
if(NOT out STREQUAL "")
  message(FATAL_ERROR "a bad controller file ran: ${out}")
endif()

file(WRITE ${WORKDIR}/typo.reg "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Paramters]\n\"DisableRecovery\"=dword:00000001\n")
run(0 --quiet --registry ${WORKDIR}/typo.reg)
expect_in("${err}" "warning: ${WORKDIR}/typo.reg line 3: key \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Paramters")

run(0 --quiet --controller ${EXAMPLES}/rejected-image.json)
expect_in("${out}" "because           step: start after re-enumeration failed with STATUS_UNSUCCESSFUL")
expect_in("${out}" "expected outcome  held")


# Each firmware knob's file states its outcome, and each variant's cold boot passes.
file(GLOB knobs ${EXAMPLES}/firmware/*.json ${EXAMPLES}/variants/*.json ${EXAMPLES}/recovery-retry.json)
foreach(f ${knobs})
  run(0 --quiet --controller ${f})
endforeach()
