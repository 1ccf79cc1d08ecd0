// TODO: not yet written
