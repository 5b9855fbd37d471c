# Checks the file properties and the manifest that dirpin.exe carries, from the
# resources the cross toolchain's windres reads back out of the program:
#   cmake -DEXE=dirpin.exe -DWINDRES=x86_64-w64-mingw32-windres -DVERSION=1.0.0 \
#         -P CheckWindowsResource.cmake
foreach(variable EXE WINDRES VERSION)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
execute_process(COMMAND ${WINDRES} -i ${EXE} -O rc OUTPUT_VARIABLE resources
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${WINDRES} cannot read the resources of ${EXE}")
endif()

string(REPLACE "." ", " numbers "${VERSION}")
string(REGEX REPLACE "[.]" "[.]" version "${VERSION}")
set(expected
  # The version resource: numbers and texts.
  "\n FILEVERSION ${numbers}, 0\n"
  "\n PRODUCTVERSION ${numbers}, 0\n"
  "VALUE \"FileVersion\", \"${version}\"\n"
  "VALUE \"ProductVersion\", \"${version}\"\n"
  "VALUE \"ProductName\", \"dirpin\"\n"
  "VALUE \"OriginalFilename\", \"dirpin[.]exe\"\n"
  "VALUE \"FileDescription\", \"[^\"]+\"\n"
  # The manifest (resource type 24, id 1): never elevated, and the Windows versions from
  # 7 to 11.
  "\n1 24 "
  "level=\"\"asInvoker\"\" uiAccess=\"\"false\"\""
  "supportedOS Id=\"\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"\""
  "supportedOS Id=\"\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"\""
  "supportedOS Id=\"\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"\""
  "supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"")
foreach(pattern IN LISTS expected)
  if(NOT resources MATCHES "${pattern}")
    message(FATAL_ERROR "${EXE}: the resources lack ${pattern}:\n${resources}")
  endif()
endforeach()
message(STATUS "${EXE}: version ${VERSION}, manifest asInvoker with supportedOS entries")
