# Builds the Windows zip: the .exe, the README with the pictures it shows, and
# a plain-text copy of the manual. Every date in it is SOURCE_DATE_EPOCH,
# taken from the commit unless it is set, and the members come in a fixed
# order, so the same commit gives the same zip.
# Run with -DSOURCE -DBUILD -DGROFF -DVERSION -DEXE.
set(name fieldsplit-${VERSION}-windows-x86_64)
set(stage ${BUILD}/zip-stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${name}/docs/img ${stage}/${name}/docs/bench)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${SOURCE} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    file(TIMESTAMP ${SOURCE}/packaging/changelog epoch "%s" UTC)
  endif()
endif()

set(members fieldsplit.exe README.md LICENSE fieldsplit.txt docs/img/frame.png
            docs/img/frame-even.png docs/img/frame-odd.png docs/bench/plot.png)
file(COPY_FILE ${EXE} ${stage}/${name}/fieldsplit.exe)
foreach(file README.md LICENSE docs/img/frame.png docs/img/frame-even.png docs/img/frame-odd.png
             docs/bench/plot.png)
  file(COPY_FILE ${SOURCE}/${file} ${stage}/${name}/${file})
endforeach()
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u ${SOURCE}/docs/fieldsplit.1
                OUTPUT_FILE ${stage}/${name}/fieldsplit.txt COMMAND_ERROR_IS_FATAL ANY)

list(TRANSFORM members PREPEND ${name}/)
file(REMOVE ${BUILD}/${name}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${BUILD}/${name}.zip --format=zip
                        --mtime=@${epoch} -- ${members}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Built ${BUILD}/${name}.zip")
