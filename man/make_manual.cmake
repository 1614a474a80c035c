# One manual page: scdoc SOURCE, gzipped to OUTPUT without a name or time stamp in the gzip
# header, so the same source always gives the same bytes.
#   cmake -DSCDOC=... -DGZIP=... -DSOURCE=page.1.scd -DOUTPUT=page.1.gz -P make_manual.cmake
string(REGEX REPLACE "\\.gz$" "" roff "${OUTPUT}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${roff} ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${roff})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${problem}")
endif()
execute_process(COMMAND ${GZIP} -9 -n -c ${roff} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${roff}")
endif()
