# The tables, from the plan of this run, once every group is done.
rule collect:
    input:
        plan=config["plan"],
        groups=expand("groups/{group}.done", group=GROUPS),
    output:
        cases="cases.csv",
        replicates="replicates.csv",
    log: "logs/collect.log"
    threads: 1
    resources:
        mem_mb=config["collect_mem_mb"],
    params:
        collector=os.path.join(SCRIPTS, "batch_collect.py"),
        run=config["run"],
    shell:
        "{PYTHON:q} {params.collector:q} {input.plan:q} {params.run:q} {output.cases:q} "
        "{output.replicates:q} > {log:q} 2>&1"
