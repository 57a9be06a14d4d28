# embed_finish_wav(<var>): adds the rule that turns resources/finish.wav into a
# C++ source holding its bytes (FINISH_WAV, FINISH_WAV_SIZE) and sets <var> to
# that generated source, for the caller to compile into its library.
set(SECTORSMITH_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(embed_finish_wav out_var)
  set(wav ${SECTORSMITH_CMAKE_DIR}/../resources/finish.wav)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/finish_wav.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${wav} -DOUTPUT=${cpp} -DSYMBOL=FINISH_WAV
            -P ${SECTORSMITH_CMAKE_DIR}/embed_file.cmake
    DEPENDS ${wav} ${SECTORSMITH_CMAKE_DIR}/embed_file.cmake
    VERBATIM)
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()
