{
  "targets": [
    {
      "target_name": "addon",
      "sources": [
        "src/node_binding.cc",
        "<!@(node -p \"require('fs').readFileSync('sources.txt', 'utf8').trim()\")"
      ],
      "include_dirs": [
        "<!(node -e \"require('nan')\")",
        "src"
      ],
      "libraries": ["-llodepng", "-ldeflate"],
      "cflags!": ["-fno-exceptions", "-fno-rtti"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++20"],
      "cflags_cc": ["-std=c++17", "-O2", "-fexceptions", "-frtti", "-Wno-cast-function-type"],
      "xcode_settings": {
        "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
        "GCC_ENABLE_CPP_RTTI": "YES",
        "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
        "OTHER_LDFLAGS": ["-llodepng", "-ldeflate"]
      }
    }
  ]
}
