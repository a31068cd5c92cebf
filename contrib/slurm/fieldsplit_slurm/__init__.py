"""fieldsplit-slurm: a tree split on a Slurm cluster and seen through.

cli        the command line and its modes
slurm      the questions put to Slurm, and the one reader of scontrol
supervise  submitting, watching, healing, fencing
report     what is printed
state      the state folder, the run's only record"""
