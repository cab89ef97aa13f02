# The Windows Installer package, quorvel-bridge-<version>-win64.msi in the
# build folder, made with every Windows build by wixl (Debian's msitools)
# from packaging/windows/quorvel-bridge.wxs. It holds the stripped programs,
# the texts as the ZIP has them (CRLF) and, in its Binary table, the library
# of its custom actions.
find_program(QUORVEL_WIXL wixl REQUIRED)
find_program(QUORVEL_MSIBUILD msibuild REQUIRED)
# What a rollback action's type is: a DLL from the Binary table (1), its
# result ignored (64), on rollback only (256), in the script (1024), as
# LocalSystem (2048). wixl writes these actions as deferred ones (3137).
set(rollback_action_type 3393)

set(QUORVEL_MSI_VERSION ${QUORVEL_VERSION_MAJOR}.${QUORVEL_VERSION_MINOR}.${QUORVEL_VERSION_PATCH})
# One product code per build of a version, the same each time it is built:
# Windows Installer replaces any other build of the version (a major
# upgrade) and repairs this one.
string(UUID QUORVEL_MSI_PRODUCT_CODE NAMESPACE 51F55D1D-8266-4E5A-90E8-E9953ABF8772
       NAME ${QUORVEL_VERSION} TYPE SHA1 UPPER)
set(msi_files ${PROJECT_BINARY_DIR}/msi-files)
set(msi_source ${PROJECT_SOURCE_DIR}/packaging/windows/quorvel-bridge.wxs)
file(MAKE_DIRECTORY ${msi_files})

add_custom_command(
  OUTPUT ${msi_files}/quorvel-bridge.exe ${msi_files}/quorvel-tap.exe
         ${msi_files}/quorvel-installer-actions.dll ${msi_files}/README.md
  COMMAND ${CMAKE_STRIP} -o ${msi_files}/quorvel-bridge.exe $<TARGET_FILE:quorvel-bridge>
  COMMAND ${CMAKE_STRIP} -o ${msi_files}/quorvel-tap.exe $<TARGET_FILE:quorvel-tap>
  COMMAND ${CMAKE_STRIP} -o ${msi_files}/quorvel-installer-actions.dll
          $<TARGET_FILE:quorvel-installer-actions>
  COMMAND ${CMAKE_COMMAND} -E copy ${windows_text_dir}/README.md ${windows_text_dir}/LICENSE.txt
          ${windows_text_dir}/THIRD-PARTY-NOTICES.txt ${msi_files}
  DEPENDS quorvel-bridge quorvel-tap quorvel-installer-actions ${windows_text_dir}/README.md
  VERBATIM)

# quorvel_msi(<file> <version> <product code> <full version>)
function(quorvel_msi output version product_code full_version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched ${version})
  math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${QUORVEL_WIXL} -a x64 -D Version=${version}
            -D NextVersion=${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}
            -D FullVersion=${full_version} -D ProductCode=${product_code}
            -D Files=. -o ${output} ${msi_source}
    COMMAND ${QUORVEL_MSIBUILD} ${output}
            -q "UPDATE CustomAction SET Type = ${rollback_action_type} WHERE Action = 'SetFirewallRulesUndo'"
            -q "UPDATE CustomAction SET Type = ${rollback_action_type} WHERE Action = 'RemoveFirewallRulesUndo'"
    DEPENDS ${msi_files}/quorvel-bridge.exe ${msi_files}/quorvel-tap.exe
            ${msi_files}/quorvel-installer-actions.dll ${msi_files}/README.md ${msi_source}
    # wixl looks for the files relative to the folder it runs in.
    WORKING_DIRECTORY ${msi_files}
    COMMENT "Making the Windows Installer package ${output}"
    VERBATIM)
endfunction()

set(QUORVEL_MSI ${PROJECT_BINARY_DIR}/quorvel-bridge-${QUORVEL_VERSION}-win64.msi)
quorvel_msi(${QUORVEL_MSI} ${QUORVEL_MSI_VERSION} ${QUORVEL_MSI_PRODUCT_CODE} ${QUORVEL_VERSION})
set(msi_outputs ${QUORVEL_MSI})
if(QUORVEL_TESTS)
  # The same programs as a package of an older version, which the upgrade
  # tests install first.
  set(older ${PROJECT_BINARY_DIR}/tests/quorvel-bridge-0.9.0-older-for-tests.msi)
  quorvel_msi(${older} 0.9.0 4E0C3E0D-5B1C-4D43-9F61-1F2B3C4D5E6F 0.9.0)
  list(APPEND msi_outputs ${older})
endif()
add_custom_target(msi_package ALL DEPENDS ${msi_outputs})
