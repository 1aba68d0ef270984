// Browser steps of the file-information window against the mock core.
export async function fileInfoSteps() {}
