// Build settings the pages share with the shell.

// The host of the download server that holds the update manifest. The shell's build names the
// same server (QV_DOWNLOAD_BASE in app/shell/CMakeLists.txt); a test keeps the two equal.
export const DOWNLOAD_HOST = 'downloads.veltrano.com';

// The data folder where a view names none (a preview): the default on Linux.
export const DEFAULT_DATA_FOLDER = '~/.local/share/com.veltrano.quorvane';
