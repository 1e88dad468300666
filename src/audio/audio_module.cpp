// Device selection and system-audio capture; see the headers in this folder.
