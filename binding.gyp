{
  "variables": {
    # LASER_PREVIEW_WERROR=1 in the environment (CI) makes warnings errors.
    "laser_preview_werror%": "<!(node -p \"process.env.LASER_PREVIEW_WERROR === '1' ? 1 : 0\")"
  },
  "targets": [
    {
      "target_name": "addon",
      "sources": [
        "src/node_binding.cc",
        "src/node_async.cc",
        "src/node_tool.cc",
        "<!@(node -p \"require('fs').readFileSync('sources.txt', 'utf8').trim()\")"
      ],
      "include_dirs": [
        "<!(node -e \"require('nan')\")",
        "src"
      ],
      "libraries": ["-llodepng", "-ldeflate"],
      "cflags!": ["-fno-exceptions", "-fno-rtti"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++20"],
      "cflags_cc": [
        "-std=c++17", "-O2", "-fexceptions", "-frtti", "-Wno-cast-function-type", "-Wshadow",
        # The headers of Node, V8 and NAN as system headers: their warnings
        # are not the project's.
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/package.json'))\")"
      ],
      "conditions": [
        ["laser_preview_werror==1", { "cflags_cc": ["-Werror"] }]
      ],
      "xcode_settings": {
        "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
        "GCC_ENABLE_CPP_RTTI": "YES",
        "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
        "OTHER_LDFLAGS": ["-llodepng", "-ldeflate"]
      }
    }
  ]
}
