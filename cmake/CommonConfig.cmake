# Flags shared by every target of the program: language level, Qt defines, warnings.
add_library(corvane_common INTERFACE)
target_compile_features(corvane_common INTERFACE cxx_std_20)
target_compile_definitions(corvane_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_URL_CAST_FROM_STRING
  QT_USE_QSTRINGBUILDER
)
if(MSVC)
  target_compile_options(corvane_common INTERFACE /W4 /utf-8)
  if(CORVANE_WERROR)
    target_compile_options(corvane_common INTERFACE /WX)
  endif()
else()
  target_compile_options(corvane_common INTERFACE -Wall -Wextra -Wpedantic)
  if(CORVANE_WERROR)
    target_compile_options(corvane_common INTERFACE -Werror)
  endif()
endif()

if(CORVANE_SANITIZE)
  target_compile_options(corvane_common INTERFACE -fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer -g)
  target_link_options(corvane_common INTERFACE -fsanitize=${CORVANE_SANITIZE})
endif()
